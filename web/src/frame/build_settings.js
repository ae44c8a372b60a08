// Settings the build fills in (see vite.config.js).

// The service's download page, named when this version is no longer supported.
/* global __VANTREL_DOWNLOAD_PAGE__ */
export const DOWNLOAD_PAGE = typeof __VANTREL_DOWNLOAD_PAGE__ === 'string' ? __VANTREL_DOWNLOAD_PAGE__ : '';
