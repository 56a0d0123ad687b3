// Runs `run` once the next frame has been drawn: a screen paints what it
// knows first, and does what can wait (reading the replies that bring it up
// to date, rendering what is out of view) after. Returns the function that
// cancels it.
export function afterPaint(run: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(run, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
