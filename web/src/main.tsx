import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { bootstrapWindow } from './views/bootstrap';
import Root from './views/Root';

bootstrapWindow();

// The main window's page is loaded as /index.html; its routes start at "/".
if (location.pathname === '/index.html' && !location.search) history.replaceState(null, '', '/' + location.hash);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
