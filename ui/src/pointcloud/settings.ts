export interface PointCloudSettings {
  decimation: 1 | 2 | 4 | 8;
  minimumDepthMm: number;
  maximumDepthMm: number;
  pointSize: number;
  axesVisible: boolean;
  gridVisible: boolean;
  fpsCap: 5 | 10 | 15;
}

export const DEFAULT_POINT_CLOUD_SETTINGS: Readonly<PointCloudSettings> = Object.freeze({
  decimation: 2,
  minimumDepthMm: 300,
  maximumDepthMm: 3000,
  pointSize: 2,
  axesVisible: true,
  gridVisible: true,
  fpsCap: 10,
});

export const clipValid = (settings: Pick<PointCloudSettings, "minimumDepthMm" | "maximumDepthMm">) => settings.minimumDepthMm <= settings.maximumDepthMm;
