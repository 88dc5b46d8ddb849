// What the host side shows: the pending connection requests, the host sessions and the requests
// accepted that have no session yet; polled and followed by the core's events, and answered here.
import { useEffect, useRef, useState } from 'react';
import { remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS } from '../../client/events';
import type { ConnectionApprovalRequest, RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import {
  displayedSessions,
  isActiveHost,
  keepRequests,
  keepShown,
  mergePolled,
  withoutSessions,
} from './approvalLogic';
import { nothrow } from './windowGeometry';

export const REFRESH_MS = 1_500;
// As long as the control a manual approval gives at the start, and "协作" gives back.
export const CONTROL_TTL_SECONDS = 1800;

// A snapshot poll that failed, told apart from an answer of null.
const POLL_FAILED = Symbol('failed');

// onRequest: a new request came in.
export function useApprovalQueue(onRequest: () => void) {
  const [pending, setPending] = useState<ConnectionApprovalRequest[]>([]);
  const [active, setActive] = useState<RemoteSessionSnapshot[]>([]);
  const [accepted, setAccepted] = useState<ConnectionApprovalRequest[]>([]);
  // The session whose answer, stop or grant is under way.
  const [busy, setBusy] = useState<string | null>(null);

  // Refresh now and every 1.5 s; the three events count from the end of the first refresh.
  const refreshed = useRef(false);
  useEffect(() => {
    let gone = false;
    const refresh = async () => {
      const [requests, snap] = await Promise.all([
        nothrow(remoteSessionClient.getConnectionApprovalRequests()),
        remoteSessionClient.getSnapshot().catch(() => POLL_FAILED),
      ]);
      if (gone) return;
      if (Array.isArray(requests)) setPending((p) => keepRequests(p, requests));
      // A failed poll says nothing; the list stays.
      if (snap !== POLL_FAILED) setActive((a) => keepShown(a, mergePolled(a, snap)));
    };
    void refresh().then(() => {
      if (!gone) refreshed.current = true;
    });
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      gone = true;
      refreshed.current = false;
      clearInterval(timer);
    };
  }, []);
  useBridgeEvent<RemoteSessionSnapshot | null>(EVENTS.snapshot, (s) => {
    if (!refreshed.current) return;
    if (s?.role !== 'host' || !['closed', 'failed', 'idle'].includes(String(s.phase))) return;
    setActive((a) => withoutSessions(a, (id) => id === s.sessionId));
    setAccepted((a) => withoutSessions(a, (id) => id === s.sessionId));
  });
  useBridgeEvent(EVENTS.activeSessions, (p) => {
    if (!refreshed.current) return;
    const list = Array.isArray(p) ? p.filter(isActiveHost) : [];
    setActive((a) => keepShown(a, list));
    setAccepted((a) => withoutSessions(a, (id) => list.some((s) => s.sessionId === id)));
  });
  useBridgeEvent<ConnectionApprovalRequest | null>(EVENTS.connectionRequest, (r) => {
    if (!refreshed.current || !r || typeof r.sessionId !== 'string') return;
    onRequest();
    setPending((list) => [...list.filter((x) => x.sessionId !== r.sessionId), r]);
  });

  // One request of the core for session id at a time; a refusal is told.
  const withBusy = async (id: string, request: () => Promise<void>) => {
    setBusy(id);
    try {
      await request();
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const answer = (r: ConnectionApprovalRequest, approved: boolean) =>
    withBusy(r.sessionId, async () => {
      await remoteSessionClient.respondConnectionApproval(r.sessionId, approved);
      setPending((list) => list.filter((x) => x.sessionId !== r.sessionId));
      if (approved) {
        setAccepted((list) => [...list.filter((x) => x.sessionId !== r.sessionId), r]);
        toast.success('已接受远程连接');
      } else toast.info('已拒绝远程连接');
    });
  const disconnect = (id: string) =>
    withBusy(id, async () => {
      await remoteSessionClient.stopById(id);
      setActive((a) => a.filter((x) => x.sessionId !== id));
      setAccepted((a) => a.filter((x) => x.sessionId !== id));
      toast.info('已断开远程连接');
    });
  // A session whose control ended (its grant ran out) or that only views: the person at the
  // host can give control (again).
  const giveControl = (id: string) =>
    withBusy(id, async () => {
      await remoteSessionClient.approveControl(id, CONTROL_TTL_SECONDS);
      toast.info('已允许键鼠控制');
    });

  const sessions = displayedSessions(active, accepted);
  // The device code of a session whose snapshot has none: its request's.
  const requestOf = (id: string) => accepted.find((r) => r.sessionId === id) ?? pending.find((r) => r.sessionId === id);
  return { pending, sessions, busy, requestOf, answer, disconnect, giveControl };
}

export type ApprovalQueue = ReturnType<typeof useApprovalQueue>;
