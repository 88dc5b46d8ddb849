const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

// A byte count as the page writes it: below 1024 in B, else divided by 1024 while the value is
// at least 1024 and a larger unit up to `upTo` is left; one decimal, or from `wholeFrom` on a
// whole number. The paste toast stops at GB with one decimal always; the files page goes to TB
// and writes 10 and more whole.
export function sizeText(
  n: number,
  { upTo = 'GB', wholeFrom = Infinity }: { upTo?: (typeof UNITS)[number]; wholeFrom?: number } = {},
): string {
  if (n < 1024) return `${n} B`;
  const top = UNITS.indexOf(upTo);
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < top) {
    v /= 1024;
    u++;
  }
  return `${v < wholeFrom ? v.toFixed(1) : Math.round(v)} ${UNITS[u]}`;
}
