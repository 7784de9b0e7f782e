// The loader page's entry: forwards to the remote web application.
import { startLoader } from './App.js';
import { REMOTE_ORIGIN } from './config.js';

startLoader(document.getElementById('root'), {
  origin: REMOTE_ORIGIN,
  // Replaces the loader in the history: going back never returns to it.
  navigate: (url) => window.location.replace(url),
});
