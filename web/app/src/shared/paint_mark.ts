// Measures from a mark to the frame that shows what followed it: the mark is
// taken when an answer comes, and the measure once the next frame has been
// painted (the task after that frame's animation callbacks).

export function markAnswer(name: string): void {
  performance.mark(`${name}.answered`);
}

export function measureToPaint(name: string): void {
  if (performance.getEntriesByName(`${name}.answered`).length === 0) return;
  requestAnimationFrame(() =>
    setTimeout(() => {
      performance.mark(`${name}.painted`);
      performance.measure(name, `${name}.answered`, `${name}.painted`);
    }, 0),
  );
}
