// The file extensions the service works by, read from the data block it writes into the page:
// which files can be lessons, and which resources the page shows in place. The page keeps no
// list of its own, so it never offers a file the service would refuse or shows one another way.
const block = document.getElementById('formats');
const formats = block ? JSON.parse(block.textContent) : {};
const views = formats.views || {};

export const VIDEO_EXTS = formats.video || [];
export const RESOURCE_EXTS = formats.resource || [];
// Resources the player offers as subtitles of a video.
export const SUBTITLE_EXTS = formats.subtitle || [];
// Resources shown in a frame, as a picture, or as text; any other opens in the system's application.
export const PDF_EXTS = views.pdf || [];
export const PICTURE_EXTS = views.picture || [];
export const TEXT_EXTS = views.text || [];
