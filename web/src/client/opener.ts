import { invoke } from './bridge';

// Opens a web address in the system's default browser (the shell admits http, https, mailto, tel).
export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });
