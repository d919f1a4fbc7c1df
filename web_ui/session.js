// What more than one view refreshes: this device's backup configurations, also handed to the tray.
import { invoke } from '../shared_ui/bridge.js';
import { emit, session } from '../shared_ui/app.js';

export async function refreshConfigs() {
  if (!session.device) return [];
  session.configs = await invoke('list_backup_configs', { physical_device_id: session.device.physical_device_id });
  await invoke('set_tray_configs', { configs: session.configs.map((c) => ({ id: c.config_id, name: c.display_name })) });
  emit('configs-changed', session.configs);
  return session.configs;
}
