// The point-cloud view as its own chunk: three.js is large and most sessions
// never show a cloud, so the shell loads this module when the pane first mounts.
export { PointCloudView } from "./PointCloudView";
