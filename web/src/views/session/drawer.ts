// Puts checked frames on the session canvas: JPEG through the 2D context, BGRA through WebGL2
// (one texture upload that reads padded rows in place) or, without it, the 2D context.
import { bgraToRgba, type ParsedFrame } from './frameRecord';

export type RendererName = 'webgl2' | 'canvas2d';

// What a draw tells of its steps: decoded, when the picture was decoded.
export interface DrawMarks {
  decoded?: number;
}

const NO_2D = '当前 WebView 无法创建远程画面绘制上下文';

const VERTEX = `#version 300 es
in vec2 position;
in vec2 textureCoordinate;
out vec2 uv;
void main() { uv = textureCoordinate; gl_Position = vec4(position, 0.0, 1.0); }`;
const FRAGMENT = `#version 300 es
precision mediump float;
uniform sampler2D videoFrame;
in vec2 uv;
out vec4 color;
void main() { vec4 s = texture(videoFrame, uv); color = vec4(s.b, s.g, s.r, s.a); }`;

class GpuRenderer {
  private gl: WebGL2RenderingContext;
  private program: WebGLProgram;
  private vao: WebGLVertexArrayObject;
  private buffer: WebGLBuffer;
  private texture: WebGLTexture;

  static create(canvas: HTMLCanvasElement): GpuRenderer | null {
    const gl = canvas.getContext('webgl2', {
      alpha: false,
      antialias: false,
      depth: false,
      preserveDrawingBuffer: false,
    });
    return gl ? new GpuRenderer(gl) : null;
  }

  private constructor(gl: WebGL2RenderingContext) {
    this.gl = gl;
    const stage = (type: number, source: string) => {
      const s = gl.createShader(type);
      if (!s) throw new Error('无法创建远程画面着色器');
      gl.shaderSource(s, source);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) {
        const log = gl.getShaderInfoLog(s) || '未知着色器错误';
        gl.deleteShader(s);
        throw new Error(log);
      }
      return s;
    };
    const vs = stage(gl.VERTEX_SHADER, VERTEX);
    const fs = stage(gl.FRAGMENT_SHADER, FRAGMENT);
    const program = gl.createProgram();
    if (!program) throw new Error('无法创建远程画面渲染程序');
    gl.attachShader(program, vs);
    gl.attachShader(program, fs);
    gl.bindAttribLocation(program, 0, 'position');
    gl.bindAttribLocation(program, 1, 'textureCoordinate');
    gl.linkProgram(program);
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      const log = gl.getProgramInfoLog(program) || '未知渲染程序错误';
      gl.deleteProgram(program);
      throw new Error(log);
    }
    this.program = program;
    const vao = gl.createVertexArray();
    const buffer = gl.createBuffer();
    const texture = gl.createTexture();
    if (!vao || !buffer || !texture) throw new Error('无法创建远程画面 GPU 资源');
    this.vao = vao;
    this.buffer = buffer;
    this.texture = texture;
    gl.bindVertexArray(vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    // (x, y, u, v); v = 0 is the frame's first row, drawn at the top.
    gl.bufferData(
      gl.ARRAY_BUFFER,
      new Float32Array([-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, -1, 1, 0, 0, 1, -1, 1, 1, 1, 1, 1, 0]),
      gl.STATIC_DRAW,
    );
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 16, 0);
    gl.enableVertexAttribArray(1);
    gl.vertexAttribPointer(1, 2, gl.FLOAT, false, 16, 8);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.useProgram(program);
    gl.uniform1i(gl.getUniformLocation(program, 'videoFrame'), 0);
  }

  draw(f: ParsedFrame) {
    const gl = this.gl;
    const canvas = gl.canvas as HTMLCanvasElement;
    if (canvas.width !== f.width) canvas.width = f.width;
    if (canvas.height !== f.height) canvas.height = f.height;
    gl.viewport(0, 0, f.width, f.height);
    gl.useProgram(this.program);
    gl.bindVertexArray(this.vao);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    gl.pixelStorei(gl.UNPACK_ROW_LENGTH, f.rowStride / 4);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, f.width, f.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, f.pixels);
    gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
    const err = gl.getError();
    if (err !== gl.NO_ERROR) throw new Error(`WebGL 错误 ${err}`);
  }

  release() {
    const gl = this.gl;
    gl.deleteTexture(this.texture);
    gl.deleteBuffer(this.buffer);
    gl.deleteVertexArray(this.vao);
    gl.deleteProgram(this.program);
  }
}

function context2d(canvas: HTMLCanvasElement, f: ParsedFrame): CanvasRenderingContext2D {
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error(NO_2D);
  if (canvas.width !== f.width) canvas.width = f.width;
  if (canvas.height !== f.height) canvas.height = f.height;
  return ctx;
}

const jpegBlob = (f: ParsedFrame) => new Blob([f.encodedImage as BlobPart], { type: 'image/jpeg' });
// A decode nobody will draw: its bitmap is closed once it exists.
const discard = (bitmap: Promise<ImageBitmap> | undefined) =>
  void bitmap?.then(
    (b) => b.close(),
    () => undefined,
  );

async function drawJpeg(
  canvas: HTMLCanvasElement,
  f: ParsedFrame,
  marks: DrawMarks,
  decoding: Promise<ImageBitmap> | null,
) {
  // A Blob only where one is read: each one's bytes are copied into the web view's network
  // process, and a decode started ahead (prepare) has its own.
  const viaElement = async () => {
    const url = URL.createObjectURL(jpegBlob(f));
    try {
      const img = new Image();
      img.src = url;
      await img.decode();
      marks.decoded = performance.now();
      context2d(canvas, f).drawImage(img, 0, 0, f.width, f.height);
    } finally {
      URL.revokeObjectURL(url);
    }
  };
  if (typeof createImageBitmap !== 'function') return viaElement();
  let bitmap: ImageBitmap;
  try {
    bitmap = await (decoding ?? createImageBitmap(jpegBlob(f)));
  } catch {
    console.warn('[Corvane] createImageBitmap 解码失败，切换 Image 解码');
    return viaElement();
  }
  marks.decoded = performance.now();
  try {
    context2d(canvas, f).drawImage(bitmap, 0, 0, f.width, f.height);
  } finally {
    bitmap.close();
  }
}

// One per opening; the canvas is handed over whenever the view replaces its element.
export class FrameDrawer {
  canvas: HTMLCanvasElement | null = null;
  private gpu: GpuRenderer | null = null;
  // The JPEG frame whose decode started before its draw step, with that decode.
  private decoding: { frame: ParsedFrame; bitmap: Promise<ImageBitmap> } | null = null;
  // For tests: WebGL2 off from the start.
  gpuAllowed = true;

  setCanvas(canvas: HTMLCanvasElement | null) {
    if (canvas === this.canvas) return;
    this.release();
    this.canvas = canvas;
  }

  // Decodes a JPEG frame ahead of its draw; a frame that replaces it before drawing drops it.
  prepare(f: ParsedFrame) {
    this.dropDecoding();
    if (!f.encodedImage || typeof createImageBitmap !== 'function') return;
    const bitmap = createImageBitmap(jpegBlob(f));
    bitmap.catch(() => undefined); // the draw reports it, or it was dropped
    this.decoding = { frame: f, bitmap };
  }

  private dropDecoding() {
    discard(this.decoding?.bitmap);
    this.decoding = null;
  }

  async draw(f: ParsedFrame, gpuAllowed: boolean, marks: DrawMarks = {}): Promise<RendererName> {
    const canvas = this.canvas;
    let decoding: Promise<ImageBitmap> | null = null;
    if (this.decoding?.frame === f) {
      decoding = this.decoding.bitmap;
      this.decoding = null;
    }
    if (!canvas) {
      discard(decoding ?? undefined);
      throw new Error(NO_2D);
    }
    if (f.encodedImage) {
      await drawJpeg(canvas, f, marks, decoding);
      return 'canvas2d';
    }
    if (gpuAllowed && this.gpuAllowed && !this.gpu) {
      try {
        this.gpu = GpuRenderer.create(canvas);
      } catch (e) {
        this.gpu = null;
        throw e;
      }
    }
    if (this.gpu) {
      this.gpu.draw(f);
      return 'webgl2';
    }
    context2d(canvas, f).putImageData(new ImageData(bgraToRgba(f), f.width, f.height), 0, 0);
    return 'canvas2d';
  }

  release() {
    this.gpu?.release();
    this.gpu = null;
    this.dropDecoding();
  }
}
