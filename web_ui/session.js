// What more than one view refreshes: this device's backup configurations, also handed to the tray.
import { invoke } from '../shared_ui/bridge.js';
import { emit, session } from '../shared_ui/app.js';

export async function refreshConfigs() {
  if (!session.device) return [];
  session.configs = await invoke('list_backup_configs', { physical_device_id: session.device.physical_device_id });
  await handToTray();
  emit('configs-changed', session.configs);
  return session.configs;
}

// The tray lists what it can back up, this device's configurations that are on; handing them over also
// rebuilds its menu, whose check mark then follows a change of start at login.
export function handToTray() {
  const on = session.configs.filter((c) => c.is_active !== false);
  return invoke('set_tray_configs', { configs: on.map((c) => ({ id: c.config_id, name: c.display_name })) });
}
