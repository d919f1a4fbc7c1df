// The page's own preferences, kept in the web view's local storage across runs.

export const PREF_THEME = 'theme'; // "auto", "light", "dark"
export const PREF_DATE_24H = 'date_format_24h'; // "true" or "false"
export const PREF_DENSITY = 'file_display_density'; // "comfortable" or "compact"
export const PREF_RECOVERY_CONFIRMED = 'recovery_key_confirmed_at'; // RFC 3339 time

export function getPref(key, fallback) {
  try {
    const value = localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

export function setPref(key, value) {
  try {
    if (value === null || value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, String(value));
  } catch {
    // Without storage the choice lasts until the page reloads.
  }
}

// Applies the look the preferences ask for to the document (the page's first script does the theme
// before first paint too).
export function applyLook() {
  const root = document.documentElement;
  let theme = getPref(PREF_THEME, 'auto');
  if (theme !== 'light' && theme !== 'dark')
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  root.dataset.theme = theme;
  root.dataset.density = getPref(PREF_DENSITY, 'comfortable') === 'compact' ? 'compact' : 'comfortable';
}
