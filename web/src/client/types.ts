// The shapes of the command results that the pages read (keys as the core writes them).

export interface AuthorizationStatusView {
  authorized: boolean;
  version: number;
  acceptedAt: number | null;
}

export interface LocalRemoteIdentitySummary {
  deviceId: string;
  deviceCode: string;
  displayName: string;
  platform: string;
}

export interface OneTimePasswordView {
  password: string;
  generation: number;
  expiresAt: number; // Unix seconds
}

export interface PermanentAccessPasswordStatus {
  enabled: boolean;
}

// The host's count of wrong access passwords, and of requests that ended before their proof was
// judged, since the last good one.
export interface FailedProofStatus {
  failedAttempts: number;
  unfinishedStarts: number;
  pausedUntil: number | null; // Unix seconds, while only devices that connected before get in
  renewedGeneration: number | null; // the one-time code that replaced one voided by wrong tries
}

export type AccessPasswordKind = 'one_time' | 'permanent' | 'manual_approval';
export type RemoteMode = 'view' | 'request_control' | 'collaboration' | 'full_control';

export interface StartRemoteSessionInput {
  deviceCode: string;
  accessPassword: string;
  accessPasswordKind: AccessPasswordKind;
  mode: RemoteMode;
  clipboardRequested: boolean;
  // The asking window's pending id: its stop reaches this start.
  pendingId?: string;
}

// The parts of a session snapshot the main window reads; the session window reads more.
export interface RemoteSessionSnapshot {
  sessionId: string;
  role?: string;
  phase?: string;
  deviceCode?: string | null;
  deviceName?: string | null;
  platform?: string | null;
  [key: string]: unknown;
}

export interface FavoriteDeviceSummary {
  deviceCode: string;
  displayName: string;
  platform: string;
  createdAt: number;
  lastUsedAt: number | null;
  hasSavedPassword: boolean;
}

export interface FavoriteDeviceConnection {
  deviceCode: string;
  displayName: string;
  accessPassword: string | null;
}

export interface AddFavoriteDeviceInput {
  deviceCode: string;
  displayName: string;
  platform: string;
  accessPassword: string;
  savePassword: boolean;
}

export interface UpdateFavoriteDeviceInput {
  deviceCode: string;
  displayName: string;
  platform: string;
  accessPassword?: string;
  clearPassword: boolean;
}

export interface RemoteSessionRecord {
  id: number;
  sessionId: string;
  role: string;
  mode: string;
  phase: string;
  result: string;
  deviceCode: string | null;
  deviceName: string;
  platform: string;
  startedAtMs: number;
  endedAtMs: number | null;
  durationMs: number | null;
}

export interface SystemInfo {
  os?: string;
  arch?: string;
  app_version?: string;
  data_dir?: string;
}

export interface RemoteServiceStatus {
  controllerEndpointConfigured: boolean;
  hostEndpointConfigured: boolean;
  controllerReady: boolean;
  hostReady: boolean;
  issues: string[];
}

// What the host listener last found of the rendezvous service.
export type HostListenerState = 'connecting' | 'listening' | 'retrying' | 'unconfigured' | 'stopped';
export interface HostListenerStatus {
  state: HostListenerState;
  reason: string | null;
  retryInSeconds: number | null;
  pausedUntil: number | null; // listening, but until then (Unix seconds) new devices are kept out
}

export interface RemoteServiceConfigView {
  controllerEndpoint: string;
  hostEndpoint: string;
  persisted: boolean;
}

export interface ConnectionApprovalRequest {
  sessionId: string;
  controllerDeviceId: string;
  controllerDeviceCode: string;
  mode: string;
  requestedCapabilities: string[];
  expiresInSeconds: number;
  // No controller reached this host under the code before / one with another identity did.
  firstContact: boolean;
  identityChanged: boolean;
}
