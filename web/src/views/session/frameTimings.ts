// When each drawn frame passed the steps of the picture path (performance.now() times), the
// last few hundred kept for diagnostics, the same for pointer moves on their way out, and when
// the window was bound to its session: the frame, connect and input benches read them from the
// session window through window.__corvaneFrameTimings.
import type { RendererName } from './drawer';

export interface FrameTiming {
  sequence: number;
  renderer: RendererName;
  fetchStart: number; // the fetch was sent
  fetched: number; // its bytes were in
  drawStart: number; // the draw step began (on an animation frame)
  decoded: number; // the picture was decoded (drawStart for BGRA rows)
  drawn: number; // the canvas call returned
  shown: number; // the end of the first rendering update after the canvas call
}

// A pointer move through the page (performance.now() times): the event, the animation frame
// that took it, the send to the core, and the core's answer.
export interface InputTiming {
  event: number;
  frame: number;
  sent: number;
  answered: number;
}

const KEPT = 512;

export class FrameTimings {
  private rows: FrameTiming[] = [];
  private inputs: InputTiming[] = [];
  // Once-only steps of the window's start (performance.now() times), such as 'bound'.
  readonly marks: Record<string, number> = {};

  mark(name: string) {
    if (!(name in this.marks)) this.marks[name] = performance.now();
  }

  add(t: FrameTiming) {
    this.rows.push(t);
    if (this.rows.length > KEPT) this.rows.splice(0, this.rows.length - KEPT);
  }

  // The rows since the last take.
  take(): FrameTiming[] {
    return this.rows.splice(0);
  }

  addInput(t: InputTiming) {
    this.inputs.push(t);
    if (this.inputs.length > KEPT) this.inputs.splice(0, this.inputs.length - KEPT);
  }

  takeInputs(): InputTiming[] {
    return this.inputs.splice(0);
  }
}

export const frameTimings = new FrameTimings();

declare global {
  interface Window {
    __corvaneFrameTimings?: FrameTimings;
  }
}
if (typeof window !== 'undefined') window.__corvaneFrameTimings = frameTimings;
