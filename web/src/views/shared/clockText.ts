// A moment as the page writes a time of day: the local hours, minutes and seconds (14:05:09).
const twoDigits = (n: number) => String(n).padStart(2, '0');
export function clockText(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}:${twoDigits(d.getSeconds())}`;
}
