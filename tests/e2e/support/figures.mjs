// The figures of the measurements (tests/e2e/measure_*.mjs): a line per
// series of times with the quantiles asked for, the largest and the
// machine's load average.

import { loadavg } from "node:os";

export const load = () => loadavg().map((n) => n.toFixed(1)).join(" ");

export function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// "NAME: [min M ms, ]p50 A ms, p99 B ms, max C ms over N (load ...)".
export function summary(name, values, { quantiles = [0.5, 0.99], min = false } = {}) {
  const parts = [
    ...(min ? [`min ${Math.min(...values).toFixed(0)} ms`] : []),
    ...quantiles.map((q) => `p${Math.round(q * 100)} ${quantile(values, q).toFixed(0)} ms`),
    `max ${Math.max(...values).toFixed(0)} ms over ${values.length} (load ${load()})`,
  ];
  console.log(`${name}: ${parts.join(", ")}`);
}
