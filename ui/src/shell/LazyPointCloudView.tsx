import { lazy } from "react";

/** Loaded on first mount; until then three.js is not fetched. */
export const LazyPointCloudView = lazy(() => import("../pointcloud/pointcloud").then((module) => ({ default: module.PointCloudView })));
