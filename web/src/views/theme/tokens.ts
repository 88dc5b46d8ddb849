import { theme, type ThemeConfig } from 'antd';
import type { ResolvedMode } from '../../stores/theme';

const SHARED = {
  borderRadius: 6,
  borderRadiusSM: 3,
  borderRadiusLG: 8,
  fontSize: 13,
  controlHeight: 32,
  controlHeightSM: 24,
  controlHeightLG: 40,
};

const DARK = {
  colorPrimary: '#19a596',
  colorSuccess: '#45b96a',
  colorWarning: '#e6a14a',
  colorError: '#ea625e',
  colorInfo: '#19a596',
  colorBgContainer: '#1d2226',
  colorBgElevated: '#252b30',
  colorBgLayout: '#14171a',
  colorText: '#edf1f3',
  colorTextSecondary: '#a9b1b7',
  colorTextTertiary: '#778189',
  colorBorder: '#343c42',
  colorBorderSecondary: '#2b3238',
};
const LIGHT = {
  colorPrimary: '#087e74',
  colorSuccess: '#278b48',
  colorWarning: '#b86b15',
  colorError: '#ce3f3b',
  colorInfo: '#087e74',
  colorBgContainer: '#ffffff',
  colorBgElevated: '#ffffff',
  colorBgLayout: '#f3f5f6',
  colorText: '#192126',
  colorTextSecondary: '#59666d',
  colorTextTertiary: '#87939a',
  colorBorder: '#dce2e5',
  colorBorderSecondary: '#e5eaec',
};

// The kit's tokens for a mode; the accent (when given) becomes primary and info.
export function buildThemeConfig(mode: ResolvedMode, accent?: string): ThemeConfig {
  const set = mode === 'dark' ? DARK : LIGHT;
  const primary = accent ?? set.colorPrimary;
  const tooltip =
    mode === 'dark'
      ? { colorBgSpotlight: '#080a0b', colorTextLightSolid: '#ffffff' }
      : { colorBgSpotlight: '#1a1a2e', colorTextLightSolid: '#ffffff' };
  return {
    algorithm: mode === 'dark' ? theme.darkAlgorithm : theme.defaultAlgorithm,
    token: { ...SHARED, ...set, colorPrimary: primary, colorInfo: primary },
    components: {
      Button: { borderRadius: 6 },
      Input: { borderRadius: 6 },
      Select: { borderRadius: 6 },
      Table: { borderRadius: 6 },
      Modal: { borderRadiusLG: 12 },
      Tooltip: tooltip,
    },
  };
}
