// Title and detail of the update notice, or null when there is nothing to say.
import { DOWNLOAD_PAGE } from './build_settings.js';

export function update_text({ version, required }, install_state, download_page = DOWNLOAD_PAGE) {
  if (version) {
    const title = required ? `Update required: Vantrel ${version}` : `Vantrel ${version} is ready`;
    let detail;
    if (install_state === 'error') detail = "The update didn't install — check your internet and try again.";
    else if (required) detail = 'This version is no longer supported. Restart to update — your time is kept safe.';
    else detail = 'Restart to update. Your time is kept safe while it installs.';
    return { title, detail };
  }
  if (required) {
    return {
      title: 'Update required',
      detail: `This version of Vantrel is no longer supported. Get the latest from ${download_page}.`,
    };
  }
  return null;
}
