// The session's figures under the picture: rights, latency, frame rate, path, resolution and,
// when the host sends them, the video counters.
import { memo } from 'react';
import { sameForFooter, useSnapshotFor } from './snapshotStore';
import { footerModeText, fpsText, latencyText, pathLabel, pathText, resolutionLabel, resolutionText } from './texts';

// Reads the newest snapshot itself, and renders only when what it shows of it changed.
export default memo(function SessionFooter({ size }: { size: { width: number; height: number } | null }) {
  const snapshot = useSnapshotFor(sameForFooter);
  const modeText = footerModeText(snapshot);
  const metrics = snapshot?.videoMetrics as Record<string, number> | undefined;
  return (
    <footer className="remote-session-footer" aria-label="远程会话状态">
      {/* Each figure is a named status of its own, so that a screen reader reads what the eye reads. */}
      <div className="remote-session-stats">
        <span className="remote-session-mode" role="status" aria-live="off" aria-label={`权限: ${modeText}`}>
          {modeText}
        </span>
        <span
          className="remote-session-optional-stat"
          role="status"
          aria-live="off"
          aria-label={latencyText(snapshot?.latencyMs)}
        >
          {latencyText(snapshot?.latencyMs)}
        </span>
        <span
          className="remote-session-optional-stat"
          role="status"
          aria-live="off"
          aria-label={`帧率: ${fpsText(snapshot?.fps)}`}
        >
          {fpsText(snapshot?.fps)}
        </span>
      </div>
      <div className="remote-session-stats">
        <span role="status" aria-live="off" aria-label={pathLabel(snapshot?.transportPath)}>
          {pathText(snapshot?.transportPath)}
        </span>
        <span
          className="remote-session-optional-stat remote-session-resolution"
          role="status"
          aria-live="off"
          aria-label={resolutionLabel(size)}
        >
          {resolutionText(size)}
        </span>
        {metrics && (
          <span className="remote-session-optional-stat" title="RTP / 完整帧 / 解码输入 / 解码输出 / 已呈现">
            {[
              metrics.rtpPackets,
              metrics.accessUnits,
              metrics.decoderInputs,
              metrics.decoderOutputs,
              metrics.presentedFrames,
            ].join(' / ')}
          </span>
        )}
      </div>
    </footer>
  );
});
