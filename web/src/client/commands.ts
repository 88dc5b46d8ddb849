// One thin wrapper per application command; each returns the bridge's promise unchanged.
import { invoke } from './bridge';
import type {
  AddFavoriteDeviceInput,
  AuthorizationStatusView,
  ConnectionApprovalRequest,
  FailedProofStatus,
  FavoriteDeviceConnection,
  FavoriteDeviceSummary,
  HostListenerStatus,
  LocalRemoteIdentitySummary,
  OneTimePasswordView,
  PermanentAccessPasswordStatus,
  RemoteServiceConfigView,
  RemoteServiceStatus,
  RemoteSessionRecord,
  RemoteSessionSnapshot,
  StartRemoteSessionInput,
  SystemInfo,
  UpdateFavoriteDeviceInput,
} from './types';

const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);

export const FAVORITES_CHANGED = 'remote-favorite-devices-changed';
export function notifyFavoritesChanged() {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(FAVORITES_CHANGED));
}
async function thenNotify<T>(p: Promise<T>): Promise<T> {
  const r = await p;
  notifyFavoritesChanged();
  return r;
}

export const systemClient = {
  greet: (name: string) => call<string>('greet', { name }),
  getSystemInfo: () => call<SystemInfo>('get_system_info'),
  minimizeToTray: () => call<null>('minimize_to_tray'),
  quitApplication: () => call<null>('quit_application'),
};
export const autostartClient = {
  isEnabled: () => call<boolean>('get_autostart_enabled'),
  setEnabled: (enabled: boolean) => call<boolean>('set_autostart_enabled', { enabled }),
  isLaunchFromAutostart: () => call<boolean>('is_autostart_launch'),
};
export const authorizationClient = {
  getStatus: () => call<AuthorizationStatusView>('get_authorization_status'),
  accept: () => call<AuthorizationStatusView>('accept_authorization'),
  revoke: () => call<AuthorizationStatusView>('revoke_authorization'),
};
export const identityClient = { getLocal: () => call<LocalRemoteIdentitySummary>('get_local_remote_identity') };
export const oneTimePasswordClient = {
  getCurrent: () => call<OneTimePasswordView>('get_one_time_password'),
  refresh: () => call<OneTimePasswordView>('refresh_one_time_password'),
};
export const failedProofClient = { getStatus: () => call<FailedProofStatus>('get_failed_proof_status') };
export const permanentPasswordClient = {
  getStatus: () => call<PermanentAccessPasswordStatus>('get_permanent_access_password_status'),
  set: (input: { password: string }) => call<PermanentAccessPasswordStatus>('set_permanent_access_password', { input }),
  clear: () => call<PermanentAccessPasswordStatus>('clear_permanent_access_password'),
};
export const remoteSessionClient = {
  start: (input: StartRemoteSessionInput) => call<RemoteSessionSnapshot>('start_remote_session', { input }),
  // With a pending window's id, only what that window asked for: its start, or the session it started.
  stop: (pendingId?: string) =>
    call<boolean>('stop_remote_session', pendingId === undefined ? undefined : { pendingId }),
  stopById: (sessionId: string) => call<boolean>('stop_remote_session_by_id', { sessionId }),
  getConnectionApprovalRequest: () => call<ConnectionApprovalRequest | null>('get_connection_approval_request'),
  getConnectionApprovalRequests: () => call<ConnectionApprovalRequest[]>('get_connection_approval_requests'),
  respondConnectionApproval: (sessionId: string, approved: boolean) =>
    call<null>('respond_connection_approval', { sessionId, approved }),
  sendInput: (frame: unknown) => call<null>('send_remote_input', { frame }),
  syncLocalClipboard: (sessionId: string) => call<null>('sync_local_clipboard', { sessionId }),
  sendDisplaySwitch: (frame: unknown) => call<null>('send_remote_display_switch', { frame }),
  approveControl: (sessionId: string, ttlSeconds: number) =>
    call<null>('approve_remote_control', { sessionId, ttlSeconds }),
  // The core stops the session when that window goes, whatever its page did; false: the window
  // had gone already and the session is stopped.
  bindSessionWindow: (windowLabel: string, sessionId: string) =>
    call<boolean>('bind_remote_session_window', { windowLabel, sessionId }),
  // The session stays, view only (协作 off); approveControl gives control back.
  restrictControl: (sessionId: string) => call<null>('restrict_remote_control', { sessionId }),
  // The host's 协作 switch, held by the core: off keeps every host session, running or accepted
  // later, to viewing; the answer is the switch as it now is.
  setCollaboration: (enabled: boolean) => call<boolean>('set_remote_collaboration', { enabled }),
  getCollaboration: () => call<boolean>('get_remote_collaboration'),
  revokeControl: (sessionId: string, reasonCode?: string) =>
    call<null>('revoke_remote_control', { sessionId, reasonCode: reasonCode ?? null }),
  getSnapshot: (sessionId?: string) =>
    call<RemoteSessionSnapshot | null>('get_remote_session_snapshot', { sessionId: sessionId ?? null }),
  takeVideoFrame: (sessionId: string, afterSequence: number) =>
    call<string>('take_remote_video_frame', { sessionId, afterSequence }),
  listRecords: (limit?: number) => call<RemoteSessionRecord[]>('list_remote_session_records', { limit: limit ?? 50 }),
  deleteRecords: (recordIds: number[]) => call<number>('delete_remote_session_records', { recordIds }),
};
export const favoriteDevicesClient = {
  list: () => call<FavoriteDeviceSummary[]>('list_favorite_devices'),
  add: (input: AddFavoriteDeviceInput) => thenNotify(call<FavoriteDeviceSummary>('add_favorite_device', { input })),
  update: (input: UpdateFavoriteDeviceInput) =>
    thenNotify(call<FavoriteDeviceSummary>('update_favorite_device', { input })),
  resolve: (deviceCode: string) => call<FavoriteDeviceConnection>('resolve_favorite_device', { deviceCode }),
  remove: (deviceCode: string) => thenNotify(call<boolean>('delete_favorite_device', { deviceCode })),
};
// The host identity remembered under a device code, forgotten so that the next connection
// accepts (and remembers) the one the code names now.
export const hostIdentityClient = {
  forget: (deviceCode: string) => call<boolean>('forget_remote_host_identity', { deviceCode }),
};
export const remoteServiceClient = {
  getStatus: () => call<RemoteServiceStatus>('get_remote_service_status'),
  getConfig: () => call<RemoteServiceConfigView>('get_remote_service_config'),
  saveConfig: (input: { controllerEndpoint: string; hostEndpoint: string }) =>
    call<RemoteServiceStatus>('save_remote_service_config', { input }),
  getListenerStatus: () => call<HostListenerStatus>('get_host_listener_status'),
  // A listener waiting out a back-off tries again now.
  retryListener: () => call<null>('retry_host_listener'),
};
export const localFilesClient = {
  listLocalDirectory: (path?: string) => call('list_local_directory', { path: path ?? null }),
  readClipboardFilePaths: () => call<string[]>('read_clipboard_file_paths'),
};
export const remoteFilesClient = {
  listRemoteDirectory: (sessionId: string, path: string) => call('list_remote_directory', { sessionId, path }),
  downloadRemoteFile: (sessionId: string, remotePath: string, localDirectory?: string) =>
    call<string>('download_remote_file', { sessionId, remotePath, localDirectory: localDirectory ?? null }),
  uploadLocalFile: (sessionId: string, localPath: string, remotePath: string) =>
    call<number>('upload_local_file', { sessionId, localPath, remotePath }),
  pasteLocalFilesToRemote: (sessionId: string, localPaths: string[]) =>
    call<number>('paste_local_files_to_remote', { sessionId, localPaths }),
  registerFileTransferSession: (sessionId: string, direction: string) =>
    call<null>('register_file_transfer_session', { sessionId, direction }),
};
