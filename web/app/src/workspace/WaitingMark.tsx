// The mark beside a tab or a workspace row where an agent waits for the
// user: a dot, and words for a screen reader.
export function WaitingMark() {
  return (
    <span className="vz-waiting-mark" title="An agent waits for you">
      <span className="vz-offscreen">, waits for you</span>
    </span>
  );
}
