import { describe, expect, it } from 'vitest';
import { sizeText } from './sizeText';

describe('sizeText', () => {
  it('writes B below 1024, then one decimal in KB, MB and GB (the paste toast)', () => {
    expect(
      [0, 1023, 1536, 1024 ** 2 * 2.25, 1024 ** 2 * 15, 1024 ** 3 * 3, 1024 ** 4 * 2].map((n) => sizeText(n)),
    ).toEqual(['0 B', '1023 B', '1.5 KB', '2.3 MB', '15.0 MB', '3.0 GB', '2048.0 GB']);
  });

  it('goes up to TB and writes whole numbers from 10 when asked (the files page)', () => {
    const files = (n: number) => sizeText(n, { upTo: 'TB', wholeFrom: 10 });
    expect([1023, 1536, 10240, 1024 ** 2 * 9.96, 1024 ** 3 * 12, 1024 ** 5 * 3].map(files)).toEqual([
      '1023 B',
      '1.5 KB',
      '10 KB',
      '10.0 MB',
      '12 GB',
      '3072 TB',
    ]);
  });
});
