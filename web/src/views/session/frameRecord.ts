// Frame records as the core stores them: the payload (a JPEG stream, or BGRA rows) followed by
// a 24-byte trailer: "CVF1", sequence u64, width, height, rowStride u32, all little-endian.

export const TRAILER_BYTES = 24;
export const MAX_DIMENSION = 8192;
export const MAX_ROW_STRIDE = 32768;

export interface ParsedFrame {
  sessionId: string;
  sequence: number;
  width: number;
  height: number;
  rowStride: number;
  pixels: Uint8Array; // BGRA rows; empty for a JPEG frame
  encodedImage?: Uint8Array; // the JPEG stream
}

function base64Bytes(text: string): Uint8Array | null {
  const clean = text.replace(/\s+/g, '');
  if (clean === '') return new Uint8Array(0);
  try {
    const raw = atob(clean);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

function numberArrayBytes(values: unknown[]): Uint8Array | null {
  if (!values.every((v) => typeof v === 'number')) return null;
  return Uint8Array.from(values as number[]);
}

// The reply of a frame fetch as bytes; null when the reply has no byte form.
export function replyBytes(reply: unknown): Uint8Array | null {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (typeof reply === 'string') return base64Bytes(reply);
  if (Array.isArray(reply)) return numberArrayBytes(reply);
  if (typeof reply === 'object' && reply !== null) {
    const o = reply as Record<string, unknown>;
    for (const key of ['buffer', 'data', 'bytes']) {
      if (key in o) {
        const inner = replyBytes(o[key]);
        if (inner) return inner;
      }
    }
    const keys = Object.keys(o);
    if (keys.length > 0 && keys.every((k) => /^\d+$/.test(k)) && keys.every((k) => typeof o[k] === 'number')) {
      return Uint8Array.from(
        keys
          .map(Number)
          .sort((a, b) => a - b)
          .map((k) => o[String(k)] as number),
      );
    }
  }
  return null;
}

// Nothing for a record too short for its trailer or without the magic.
export function parseFrameRecord(bytes: Uint8Array, sessionId: string): ParsedFrame | null {
  const n = bytes.length;
  if (n < TRAILER_BYTES) return null;
  const t = n - TRAILER_BYTES;
  if (bytes[t] !== 0x43 || bytes[t + 1] !== 0x56 || bytes[t + 2] !== 0x46 || bytes[t + 3] !== 0x31) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset + t, TRAILER_BYTES);
  const payload = bytes.subarray(0, t);
  const jpeg = payload.length >= 2 && payload[0] === 0xff && payload[1] === 0xd8;
  return {
    sessionId,
    sequence: Number(view.getBigUint64(4, true)),
    width: view.getUint32(12, true),
    height: view.getUint32(16, true),
    rowStride: view.getUint32(20, true),
    pixels: jpeg ? new Uint8Array(0) : payload,
    encodedImage: jpeg ? payload : undefined,
  };
}

// Whether a frame may be drawn: the size and stride limits, and enough rows for BGRA.
export function frameDrawable(f: ParsedFrame): boolean {
  if (!(f.width >= 1 && f.width <= MAX_DIMENSION && f.height >= 1 && f.height <= MAX_DIMENSION)) return false;
  if (f.rowStride < 4 * f.width || f.rowStride > MAX_ROW_STRIDE || f.rowStride % 4 !== 0) return false;
  return f.encodedImage !== undefined || f.pixels.length >= f.rowStride * f.height;
}

// BGRA rows (rowStride apart) to tightly packed RGBA; missing bytes give alpha 255, colour 0.
export function bgraToRgba(f: ParsedFrame): Uint8ClampedArray<ArrayBuffer> {
  const out = new Uint8ClampedArray(f.width * f.height * 4);
  const src = f.pixels;
  for (let r = 0; r < f.height; r++) {
    for (let c = 0; c < f.width; c++) {
      const i = r * f.rowStride + 4 * c;
      const o = (r * f.width + c) * 4;
      out[o] = src[i + 2] ?? 0;
      out[o + 1] = src[i + 1] ?? 0;
      out[o + 2] = src[i] ?? 0;
      out[o + 3] = src[i + 3] ?? 255;
    }
  }
  return out;
}

// A record for tests and benches: payload then trailer.
export function buildFrameRecord(
  payload: Uint8Array,
  sequence: number,
  width: number,
  height: number,
  rowStride: number,
  magic = 'CVF1',
): Uint8Array {
  const out = new Uint8Array(payload.length + TRAILER_BYTES);
  out.set(payload, 0);
  const view = new DataView(out.buffer, payload.length, TRAILER_BYTES);
  for (let i = 0; i < 4; i++) view.setUint8(i, magic.charCodeAt(i));
  view.setBigUint64(4, BigInt(sequence), true);
  view.setUint32(12, width, true);
  view.setUint32(16, height, true);
  view.setUint32(20, rowStride, true);
  return out;
}
