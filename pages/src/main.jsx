import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import ErrorBoundary from './ErrorBoundary.jsx';
import { installPageGuards } from './app/guards.js';
import './styles/base.css';
import './styles/bar.css';
import './styles/panel.css';
import './styles/audio.css';
import './styles/tabs.css';

// If the bar itself fails to draw, an empty bar stays visible so that the
// window is not blank; the tray and the shortcuts still work.
const failedBar = (
  <div style={{ width: 600, margin: '0 auto' }}>
    <div className="bar-failed" role="alert">
      Vostrel could not draw its controls.
    </div>
  </div>
);

installPageGuards(window);
createRoot(document.getElementById('root')).render(
  <ErrorBoundary where="the control bar" fallback={failedBar}>
    <App />
  </ErrorBoundary>,
);
