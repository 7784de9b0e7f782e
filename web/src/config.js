// Settings of the build, filled in when the pages are embedded.
export const REMOTE_ORIGIN = '@QUORLANE_REMOTE_ORIGIN@';
