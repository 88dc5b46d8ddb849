// When each drawn frame passed the steps of the picture path (performance.now() times), the
// last few hundred kept for diagnostics: the frame bench reads them from the session window
// through window.__corvaneFrameTimings.
import type { RendererName } from './videoPipeline';

export interface FrameTiming {
  sequence: number;
  renderer: RendererName;
  fetchStart: number;  // the fetch was sent
  fetched: number;  // its bytes were in
  drawStart: number;  // the draw step began (on an animation frame)
  decoded: number;  // the picture was decoded (drawStart for BGRA rows)
  drawn: number;  // the canvas call returned
  shown: number;  // the end of the first rendering update after the canvas call
}

const KEPT = 512;

export class FrameTimings {
  private rows: FrameTiming[] = [];

  add(t: FrameTiming) {
    this.rows.push(t);
    if (this.rows.length > KEPT) this.rows.splice(0, this.rows.length - KEPT);
  }

  // The rows since the last take.
  take(): FrameTiming[] {
    return this.rows.splice(0);
  }
}

export const frameTimings = new FrameTimings();

declare global {
  interface Window { __corvaneFrameTimings?: FrameTimings }
}
if (typeof window !== 'undefined') window.__corvaneFrameTimings = frameTimings;
