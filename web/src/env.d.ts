declare const __VELMAR_UPDATER__: { endpoints: unknown; pubkey: unknown };
declare const __VELMAR_VERSION__: string;
