// The page's loader: starts the size formatter, the look the person chose, and the sign-in road.
import { hasBridge } from '../shared_ui/bridge.js';
import { setMessage } from '../shared_ui/dom.js';
import { showView } from '../shared_ui/app.js';
import { loadFormatter } from '../shared_ui/format.js';
import { applyLook } from '../shared_ui/prefs.js';
// Views appear in the navigation in this order.
import {} from './account.js';
import {} from './dashboard.js';
import {} from './backups.js';
import {} from './files.js';
import {} from './reports.js';
import {} from './bin.js';
import {} from './storages.js';
import {} from './devices.js';
import {} from './security.js';
import {} from './settings.js';
import {} from './policies.js';
import { followRunsFromStart } from './progress.js';

export default async function start() {
  applyLook();
  await loadFormatter();
  if (!hasBridge()) {
    setMessage('The page is not running inside QuillMere: no bridge to the program.', 'error');
    return;
  }
  await followRunsFromStart();
  await showView('sign-in');
}
