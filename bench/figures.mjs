// What the page benches print beside their figures: the machine's load, and order statistics.
import { readFileSync } from 'node:fs';

export const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The q-quantile of values sorted in ascending order.
export const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// "median … ms, p99 … ms" of the values, or empty when there are none.
export function medianAndP99(values, digits, empty) {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return empty;
  return `median ${quantile(s, 0.5).toFixed(digits)} ms, p99 ${quantile(s, 0.99).toFixed(digits)} ms`;
}
