import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { installPageGuards } from './app/guards.js';
import './styles.css';

installPageGuards(window);
createRoot(document.getElementById('root')).render(<App />);
