// The two folders of the files page: the local one, and the remote one of the current controller
// session. Each holds its listing, the path typed in its field, its selection and its loading.
import { useCallback, useEffect, useRef, useState } from 'react';
import { localFilesClient, remoteFilesClient, remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS } from '../../client/events';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { remoteParent, type FileEntryView, type LocalDirectoryView } from './fileRules';

export type Side = 'local' | 'remote';
export type Listing = LocalDirectoryView;

// What a pane shows and does of its folder; open() without a path opens the side's default.
export interface Folder {
  listing: Listing | null;
  input: string;
  setInput: (v: string) => void;
  selection: string[];
  setSelection: React.Dispatch<React.SetStateAction<string[]>>;
  loading: boolean;
  open: (path?: string) => Promise<void>;
}

// Only a live controller session has remote folders.
const usable = (s: unknown): s is RemoteSessionSnapshot =>
  typeof s === 'object' &&
  s !== null &&
  typeof (s as RemoteSessionSnapshot).sessionId === 'string' &&
  (s as RemoteSessionSnapshot).role === 'controller' &&
  !['closed', 'failed'].includes(String((s as RemoteSessionSnapshot).phase));

export function useLocalFolder() {
  const [local, setLocal] = useState<LocalDirectoryView | null>(null);
  const localRef = useRef(local);
  localRef.current = local;
  const [input, setInput] = useState('');
  const [selection, setSelection] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);

  const open = useCallback(async (path?: string) => {
    setLoading(true);
    try {
      const view = (await localFilesClient.listLocalDirectory(path)) as LocalDirectoryView;
      setLocal(view);
      setInput(view.path);
      setSelection([]);
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void open();
  }, [open]);

  const folder: Folder = { listing: local, input, setInput, selection, setSelection, loading, open };
  return { folder, localRef };
}

export function useRemoteFolder() {
  const [session, setSession] = useState<RemoteSessionSnapshot | null>(null);
  const sessionRef = useRef<RemoteSessionSnapshot | null>(null);
  sessionRef.current = session;
  const [remote, setRemote] = useState<Listing | null>(null);
  const remoteRef = useRef(remote);
  remoteRef.current = remote;
  const [input, setInput] = useState('');
  const [selection, setSelection] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  // The session whose automatic remote listing is under way.
  const autoListing = useRef<string | null>(null);

  const open = useCallback(async (path?: string) => {
    const s = sessionRef.current;
    if (!s) return;
    const target = path ?? '/';
    setLoading(true);
    try {
      const entries = (await remoteFilesClient.listRemoteDirectory(s.sessionId, target)) as FileEntryView[];
      setRemote({ path: target, parent: remoteParent(target), entries: Array.isArray(entries) ? entries : [] });
      setInput(target);
      setSelection([]);
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setLoading(false);
    }
  }, []);

  // Session tracking.
  const shown = useRef(false);
  const take = (s: unknown) => {
    if (usable(s)) {
      void remoteFilesClient.registerFileTransferSession(s.sessionId, 'download').catch(() => undefined);
      const changed = sessionRef.current?.sessionId !== s.sessionId;
      sessionRef.current = s;
      setSession(s);
      // The first listing may come before the host's file channel is up and fail; until one
      // has succeeded, every later snapshot of the session tries again (without a listing
      // there is no upload target).
      if ((changed || !remoteRef.current) && autoListing.current !== s.sessionId) {
        const path = remoteRef.current?.path ?? '/';
        autoListing.current = s.sessionId;
        remoteFilesClient
          .listRemoteDirectory(s.sessionId, path)
          .then(
            (entries) => {
              if (!shown.current || sessionRef.current?.sessionId !== s.sessionId) return;
              const listing = {
                path,
                parent: remoteParent(path),
                entries: Array.isArray(entries) ? (entries as FileEntryView[]) : [],
              };
              remoteRef.current = listing;
              setRemote(listing);
              setInput(path);
            },
            () => undefined,
          )
          .finally(() => {
            if (autoListing.current === s.sessionId) autoListing.current = null;
          });
      }
    } else if (
      typeof s === 'object' &&
      s !== null &&
      (s as RemoteSessionSnapshot).sessionId === sessionRef.current?.sessionId
    ) {
      sessionRef.current = null;
      setSession(null);
      setRemote(null);
    }
  };
  useEffect(() => {
    shown.current = true;
    let gone = false;
    remoteSessionClient.getSnapshot().then(
      (s) => !gone && take(s),
      () => undefined,
    );
    return () => {
      gone = true;
      shown.current = false;
    };
  }, []);
  useBridgeEvent(EVENTS.snapshot, take);

  const folder: Folder = { listing: remote, input, setInput, selection, setSelection, loading, open };
  return { folder, session, sessionRef, remoteRef };
}
