// The main window's routes, one per view; other windows are chosen by label in the root view.
import { BrowserRouter, Navigate, Route, Routes } from 'react-router-dom';
import FilesPage from './files/FilesPage';
import MainFrame from './frame/MainFrame';
import HomePage from './home/HomePage';
import DevicesPage from './devices/DevicesPage';
import RecordsPage from './records/RecordsPage';
import SettingsPage from './settings/SettingsPage';
import AboutPage from './settings/AboutPage';

export const ROUTE_PATHS = {
  home: '/',
  devices: '/devices',
  records: '/records',
  files: '/files',
  settings: '/settings',
} as const;

export default function MainRoutes() {
  return (
    // v7's behaviour (navigation in a transition, splat-relative links), as the page was written for.
    <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Routes>
        <Route path="/" element={<MainFrame />}>
          <Route index element={<HomePage />} />
          <Route path="devices" element={<DevicesPage />} />
          <Route path="records" element={<RecordsPage />} />
          <Route path="files" element={<FilesPage />} />
          <Route path="settings" element={<SettingsPage />} />
          <Route path="about" element={<AboutPage />} />
        </Route>
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </BrowserRouter>
  );
}
