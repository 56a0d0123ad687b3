// Measures from a mark to the frame that shows what followed it: the mark is
// taken when an answer comes, and the measure once the next frame has been
// painted (the task after that frame's animation callbacks). Each answer is
// measured once: a render with no answer since the last measure measures
// nothing.

export function markAnswer(name: string): void {
  performance.mark(`${name}.answered`);
}

export function measureToPaint(name: string): void {
  const answered = `${name}.answered`;
  if (performance.getEntriesByName(answered).length === 0) return;
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (performance.getEntriesByName(answered).length === 0) return;
      performance.mark(`${name}.painted`);
      performance.measure(name, answered, `${name}.painted`);
      performance.clearMarks(answered);
    }, 0),
  );
}
