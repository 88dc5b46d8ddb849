import { describe, expect, it } from 'vitest';
import { bgraToRgba, buildFrameRecord, frameDrawable, parseFrameRecord, replyBytes } from './frameRecord';

const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 1, 2]);

describe('frame records', () => {
  it('refuses short records and a foreign magic; splits JPEG from BGRA', () => {
    expect(parseFrameRecord(new Uint8Array(23), 's')).toBeNull();
    expect(parseFrameRecord(buildFrameRecord(jpeg, 1, 2, 2, 8, 'CVF2'), 's')).toBeNull();
    const j = parseFrameRecord(buildFrameRecord(jpeg, 2 ** 40, 640, 480, 2560), 's')!;
    expect(j).toMatchObject({ sessionId: 's', sequence: 2 ** 40, width: 640, height: 480, rowStride: 2560 });
    expect(j.encodedImage).toEqual(jpeg);
    expect(j.pixels.length).toBe(0);
    const b = parseFrameRecord(buildFrameRecord(new Uint8Array(16), 3, 2, 2, 8), 's')!;
    expect(b.encodedImage).toBeUndefined();
    expect(b.pixels.length).toBe(16);
    // An empty payload with a trailer parses; drawing refuses it.
    expect(frameDrawable(parseFrameRecord(buildFrameRecord(new Uint8Array(0), 4, 1, 1, 4), 's')!)).toBe(false);
  });

  it('checks size, stride and BGRA length before drawing', () => {
    const cases: [number, number, number, number | 'jpeg', boolean][] = [
      [8192, 1, 32768, 'jpeg', true],
      [8192, 2, 32768, 32768 * 2, true],
      [8193, 1, 32772, 'jpeg', false],
      [10, 0, 40, 'jpeg', false],
      [10, 10, 32772, 'jpeg', false],
      [10, 10, 36, 'jpeg', false], // 4w - 4
      [10, 10, 42, 'jpeg', false], // not a multiple of 4
      [10, 10, 48, 480, true],
      [10, 10, 48, 479, false], // one byte short
    ];
    for (const [width, height, rowStride, payload, ok] of cases) {
      const f = {
        sessionId: 's',
        sequence: 1,
        width,
        height,
        rowStride,
        pixels: payload === 'jpeg' ? new Uint8Array(0) : new Uint8Array(payload),
        encodedImage: payload === 'jpeg' ? jpeg : undefined,
      };
      expect(frameDrawable(f), `${width}x${height}/${rowStride}/${payload}`).toBe(ok);
    }
  });

  it('converts padded BGRA rows without drawing the padding', () => {
    // 2 x 2, rows 12 bytes apart: 4 bytes of padding (0xEE) per row.
    const px = Uint8Array.from([
      1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee, 9, 10, 11, 12, 13, 14, 15, 16, 0xee, 0xee, 0xee, 0xee,
    ]);
    const rgba = bgraToRgba({ sessionId: 's', sequence: 1, width: 2, height: 2, rowStride: 12, pixels: px });
    expect([...rgba]).toEqual([3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16]);
  });

  it('reads every reply form and nothing else', () => {
    const bytes = Uint8Array.from([1, 2, 250]);
    const cases: [unknown, number[] | null][] = [
      [bytes, [1, 2, 250]],
      [bytes.buffer, [1, 2, 250]],
      [new DataView(bytes.buffer, 1, 2), [2, 250]],
      [' AQL6\n', [1, 2, 250]],
      ['', []],
      ['%%%', null],
      [
        [1, 2, 250],
        [1, 2, 250],
      ],
      [[1, 'x'], null],
      [{ buffer: 42, data: [7] }, [7]],
      [{ bytes: 'AQL6' }, [1, 2, 250]],
      [{ 10: 3, 2: 1, 9: 2 }, [1, 2, 3]],
      [{ 1: 'a' }, null],
      [{}, null],
      [42, null],
      [null, null],
    ];
    for (const [reply, want] of cases) {
      const got = replyBytes(reply);
      expect(got ? [...got] : null, JSON.stringify(reply)).toEqual(want);
    }
  });
});
