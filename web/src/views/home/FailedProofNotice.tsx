import { useEffect, useState } from 'react';
import { TriangleAlert } from 'lucide-react';
import { failedProofClient } from '../../client/commands';
import { EVENTS } from '../../client/events';
import type { FailedProofStatus, OneTimePasswordView } from '../../client/types';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { failedProofLine, isPaused, needsReload, parseFailedProofStatus, renewedLine } from './failedProofs';

// The host card's warning lines: wrong passwords tried, a pause of the host's listening, and a
// one-time code replaced because wrong tries voided the one before.
export default function FailedProofNotice({
  otp,
  oneTimeShown,
  onRenewed,
}: {
  otp: OneTimePasswordView | null;
  oneTimeShown: boolean;
  onRenewed: () => void;
}) {
  const [status, setStatus] = useState<FailedProofStatus | null>(null);
  const [, setTick] = useState(0);

  const take = (p: unknown) => {
    const s = parseFailedProofStatus(p);
    if (s) setStatus(s);
  };
  useEffect(() => {
    let gone = false;
    failedProofClient.getStatus().then(
      (p) => !gone && take(p),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);
  useBridgeEvent(EVENTS.failedProofs, take);

  useEffect(() => {
    if (status && needsReload(status, otp)) onRenewed();
  }, [status, otp?.generation]);

  // The pause line goes when the pause ends.
  useEffect(() => {
    if (!status || !isPaused(status, Date.now())) return;
    const t = setTimeout(() => setTick((n) => n + 1), status.pausedUntil! * 1000 - Date.now() + 500);
    return () => clearTimeout(t);
  }, [status]);

  if (!status) return null;
  const lines = [failedProofLine(status, Date.now()), oneTimeShown ? renewedLine(status, otp) : null].filter(
    (l): l is string => l !== null,
  );
  if (lines.length === 0) return null;
  return (
    <div className="prototype-host-alert" role="alert" data-testid="failed-proof-notice">
      {lines.map((l) => (
        <p key={l}>
          <TriangleAlert size={13} /> {l}
        </p>
      ))}
    </div>
  );
}
