declare const __VELMAR_UPDATER__: { endpoints: unknown; pubkey: unknown };
declare const __VELMAR_VERSION__: string;
declare const __VELMAR_ABOUT__: {
  author: string;
  qqGroup: string;
  qq: string;
  wechat: string;
  website: string;
  download: string;
};
