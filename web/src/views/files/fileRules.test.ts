import { describe, expect, it } from 'vitest';
import { baseName, entryIcon, localParent, remoteJoin, remoteParent, entrySizeText } from './fileRules';

describe('files page rules', () => {
  it('parents: drives, roots and POSIX folders', () => {
    const cases: [string, string | null, string | null][] = [
      // path, remote parent, local parent
      ['C:\\Users', 'C:\\', 'C:\\'],
      ['C:\\Users\\a', 'C:\\Users', 'C:\\Users'],
      ['C:\\', '/', null],
      ['C:', '/', null],
      ['/data', '/', '/'],
      ['/data/x/', '/data', '/data'],
      ['/', null, null],
      ['\\', null, null],
      ['', null, null],
      ['report.pdf', '/', null],
      ['D:/x', 'D:/', 'D:/'],
    ];
    for (const [path, remote, local] of cases) {
      expect(remoteParent(path), `remote ${path}`).toBe(remote);
      expect(localParent(path), `local ${path}`).toBe(local);
    }
  });

  it('joins and base names', () => {
    expect(remoteJoin('C:\\Temp', baseName('D:\\x\\report.pdf', 'x'))).toBe('C:\\Temp\\report.pdf');
    expect(remoteJoin('/', 'report.pdf')).toBe('/report.pdf');
    expect(remoteJoin('/data/', 'a')).toBe('/data/a');
    expect(remoteJoin('', 'a')).toBe('a');
    expect(baseName('/a/b/', 'f')).toBe('b');
    expect(baseName('//', 'f')).toBe('f');
  });

  it('size texts and icons', () => {
    const file = (sizeBytes: number | null) => entrySizeText({ entryType: 'file', sizeBytes });
    expect([1023, 1536, 10240, 1024 ** 3 * 12, 1024 ** 5 * 3, null].map(file)).toEqual([
      '1023 B',
      '1.5 KB',
      '10 KB',
      '12 GB',
      '3072 TB',
      '文件夹',
    ]);
    expect(entrySizeText({ entryType: 'folder', sizeBytes: 4096 })).toBe('文件夹');
    expect(
      [
        ['a.ZIP', 'file'],
        ['x.tsx', 'file'],
        ['r.pdf', 'file'],
        ['d', 'folder'],
      ].map(([name, entryType]) => entryIcon({ name, entryType: entryType as 'file' }).kind),
    ).toEqual(['archive', 'code', 'file', 'folder']);
  });
});
