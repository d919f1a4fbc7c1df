// The first view after signing in.
import { defineView } from '../shared_ui/app.js';

defineView('dashboard', {
  title: 'Dashboard',
  nav: 'Dashboard',
});
