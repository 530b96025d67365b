import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Download, Pause, Play, RotateCcw, StepForward } from "lucide-react";
import {
  AxesHelper,
  BufferGeometry,
  Color,
  GridHelper,
  PerspectiveCamera,
  Points,
  PointsMaterial,
  Scene,
  WebGLRenderer,
  type Material,
} from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { toBoundaryError, type DesktopBoundaryError } from "../api/boundary";
import { desktopApi } from "../api/desktopApi";
import { frameStore, useFrameStore } from "../live/frameStore";
import { paintQueue } from "../live/paintQueue";
import { Button, Tooltip, cn } from "../ui";
import { START_POSITION, START_TARGET } from "./cameraFit";
import { loadPositions } from "./geometry";
import { PointCloudPreparer } from "./preparer";
import { feedFrameSets } from "./frameSetFeed";
import { CloudBuffers } from "./cloudBuffers";
import { CloudScheduler } from "./scheduler";
import { clipValid, type PointCloudSettings } from "./settings";
import { CloudViewModel, FOV_DEGREES } from "./viewModel";

export interface PointCloudViewProps {
  sessionId?: string;
  frameSetId?: string;
  settings: PointCloudSettings;
  onError(error: DesktopBoundaryError): void;
  onMeasuredFps?(rate: string | undefined): void;
  embedded?: boolean;
}

interface Stage {
  renderer: WebGLRenderer;
  scene: Scene;
  camera: PerspectiveCamera;
  controls: OrbitControls;
  geometry: BufferGeometry;
  material: PointsMaterial;
  axes: AxesHelper;
  grid: GridHelper;
  render(): void;
}

function createStage(host: HTMLElement, settings: PointCloudSettings): Stage {
  const renderer = new WebGLRenderer({ antialias: true, alpha: false });
  renderer.setPixelRatio(Math.min(2, globalThis.devicePixelRatio || 1));
  renderer.setClearColor(new Color("#08111c"), 1);
  renderer.domElement.className = "point-cloud-canvas block h-full w-full";
  host.prepend(renderer.domElement);
  const scene = new Scene();
  const camera = new PerspectiveCamera(FOV_DEGREES, 1, 0.01, 100);
  camera.up.set(0, -1, 0);
  camera.position.set(...START_POSITION);
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.enableRotate = controls.enablePan = controls.enableZoom = true;
  controls.target.set(...START_TARGET);
  camera.lookAt(controls.target);
  controls.update();
  const grid = new GridHelper(4, 16, "#285166", "#183342");
  grid.rotation.x = Math.PI / 2;
  grid.renderOrder = -1;
  for (const material of [grid.material].flat() as Material[]) material.depthWrite = false;
  const axes = new AxesHelper(0.3);
  axes.scale.x = -1;
  const geometry = new BufferGeometry();
  const material = new PointsMaterial({ color: "#27d7ff", size: settings.pointSize / 1000, sizeAttenuation: true });
  scene.add(grid, axes, new Points(geometry, material));
  const stage: Stage = { renderer, scene, camera, controls, geometry, material, axes, grid, render: () => renderer.render(scene, camera) };
  return stage;
}

function releaseStage(stage: Stage): void {
  stage.controls.dispose();
  stage.geometry.dispose();
  stage.material.dispose();
  stage.axes.dispose();
  stage.grid.dispose();
  stage.renderer.dispose();
  // Browsers keep only a few live WebGL contexts; give this one back now.
  stage.renderer.forceContextLoss();
  stage.renderer.domElement.remove();
}

/** The live point cloud of the depth stream, drawn on demand. */
export function PointCloudView({ sessionId, frameSetId, settings, onError, onMeasuredFps, embedded = false }: PointCloudViewProps) {
  const { t } = useTranslation();
  // The frame-set id changes 30 times a second: it goes to the scheduler
  // from the store itself (below), never through a render of this view.
  const storeSession = useFrameStore((snapshot) => snapshot.frameSet?.sessionId ?? null);
  const session = sessionId ?? storeSession;
  const valid = clipValid(settings);

  const host = useRef<HTMLDivElement>(null);
  const stage = useRef<Stage | null>(null);
  const model = useRef<CloudViewModel | null>(null);
  const scheduler = useRef<CloudScheduler | null>(null);
  const [webglError, setWebglError] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  // The last cloud's frame set is read by the export (its points sit in a
  // buffer the next cloud reuses); the view renders only when the first one arrives.
  const lastFrameSetId = useRef<string | null>(null);
  const [hasCloud, setHasCloud] = useState(false);
  const [rate, setRate] = useState<string | null>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const fpsRef = useRef(onMeasuredFps);
  fpsRef.current = onMeasuredFps;

  // The renderer, scene, controls, preparer and scheduler live while the view is shown.
  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let created: Stage;
    try {
      created = createStage(element, settings);
    } catch (error) {
      setWebglError(error instanceof Error ? error.message : String(error));
      return;
    }
    stage.current = created;
    const preparer = new PointCloudPreparer();
    const viewModel = new CloudViewModel({
      fit: (fit) => {
        created.controls.target.set(...fit.target);
        created.camera.position.set(...fit.position);
        created.camera.near = fit.near;
        created.camera.far = fit.far;
        created.camera.updateProjectionMatrix();
        created.controls.update();
      },
      reset: () => {
        created.controls.target.set(...START_TARGET);
        created.camera.position.set(...START_POSITION);
        created.controls.update();
      },
    });
    model.current = viewModel;
    const buffers = new CloudBuffers(preparer);
    const cloudScheduler = new CloudScheduler({
      now: () => performance.now(),
      fetch: (request) => desktopApi.getLivePointCloud(request, buffers.replyInto()),
      accept: async (cloud, request) => {
        const reply = cloud.positions.buffer;
        const prepared = await preparer.prepare(cloud.positions);
        buffers.prepared(reply, prepared.positions.buffer);
        // The session or the settings may have changed while the points were prepared.
        if (!cloudScheduler.isCurrent(request) || stage.current !== created) {
          buffers.done([prepared.positions.buffer], viewModel.lastPositions?.buffer);
          return;
        }
        loadPositions(created.geometry, prepared);
        const shownBefore = viewModel.lastPositions?.buffer;
        viewModel.drew(request.sessionId, cloud.frameSetId, prepared);
        buffers.done([shownBefore, prepared.positions.buffer], viewModel.lastPositions?.buffer);
        // Painted with the live panes' next pictures, not in an update of its own.
        paintQueue.follow(created, {
          draw: () => {
            if (stage.current === created) created.render();
          },
        });
        lastFrameSetId.current = cloud.frameSetId;
        setHasCloud(true);
      },
      fail: (error) => errorRef.current(error),
    });
    scheduler.current = cloudScheduler;

    // A lost context is a renderer failure like one that could not be created.
    const lost = (event: Event) => {
      event.preventDefault();
      setWebglError("WebGL context lost");
    };
    created.renderer.domElement.addEventListener("webglcontextlost", lost);
    const moved = () => {
      viewModel.moved();
      created.render();
    };
    created.controls.addEventListener("start", () => viewModel.moved());
    created.controls.addEventListener("change", moved);
    const resize = () => {
      const width = Math.max(1, element.clientWidth);
      const height = Math.max(1, element.clientHeight);
      created.renderer.setSize(width, height, false);
      created.camera.aspect = width / height;
      created.camera.updateProjectionMatrix();
      created.render();
    };
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(resize);
    observer?.observe(element);
    resize();
    return () => {
      observer?.disconnect();
      created.renderer.domElement.removeEventListener("webglcontextlost", lost);
      cloudScheduler.dispose();
      paintQueue.cancel(created);
      preparer.dispose();
      stage.current = null;
      scheduler.current = null;
      model.current = null;
      releaseStage(created);
    };
    // The stage is built once per showing; settings reach it through the effects
    // below, as rebuilding it on a setting change would cost a WebGL context.
  }, []);

  // A new session starts the fit, the last positions and the rate over.
  useEffect(() => {
    model.current?.setSession(session, performance.now());
    lastFrameSetId.current = null;
    setHasCloud(false);
    setRate(null);
  }, [session]);

  // Each published frame set reaches the scheduler at once, so its request
  // leaves while the set is still the backend's newest.
  useEffect(() => {
    const cloudScheduler = scheduler.current;
    if (!cloudScheduler) return;
    const rendererReady = stage.current !== null && webglError === null;
    return feedFrameSets(cloudScheduler, { rendererReady, settings, sessionId, frameSetId }, () => performance.now());
  }, [sessionId, frameSetId, settings, webglError]);

  useEffect(() => {
    const created = stage.current;
    if (!created) return;
    created.material.size = settings.pointSize / 1000;
    created.axes.visible = settings.axesVisible;
    created.grid.visible = settings.gridVisible;
    created.render();
  }, [settings.pointSize, settings.axesVisible, settings.gridVisible]);

  // The measured rate, once a second while there is a session.
  useEffect(() => {
    if (!session) {
      fpsRef.current?.(undefined);
      return;
    }
    const timer = setInterval(() => {
      const measured = model.current?.tick(performance.now(), scheduler.current?.paused ?? false);
      if (measured === undefined) return;
      setRate(measured);
      fpsRef.current?.(measured);
    }, 1000);
    return () => clearInterval(timer);
  }, [session]);
  useEffect(() => () => fpsRef.current?.(undefined), []);

  const togglePause = () => {
    const next = !paused;
    setPaused(next);
    scheduler.current?.setPaused(next);
  };
  const single = () => {
    setPaused(true);
    scheduler.current?.singleFrame();
  };
  const resetView = () => {
    model.current?.resetView();
    stage.current?.render();
  };
  const exportPly = async () => {
    const cloudFrameSetId = lastFrameSetId.current;
    if (cloudFrameSetId === null || !session) return;
    try {
      await desktopApi.choosePointCloudExport(
        { sessionId: session, frameSetId: cloudFrameSetId, decimation: settings.decimation, minimumDepthMm: settings.minimumDepthMm, maximumDepthMm: settings.maximumDepthMm },
        () => frameStore.frameSet()?.frameSetId ?? null,
      );
    } catch (error) {
      // A replacement that outlived the retries is reported like any failure.
      errorRef.current(toBoundaryError(error));
    }
  };

  const chip = (text: string, danger = false, extra?: string) => (
    <div className="point-cloud-overlay pointer-events-none absolute inset-0 grid place-items-center p-4">
      <div className={cn("point-cloud-chip viewport-chip grid max-w-[80%] gap-1 rounded-lg px-3 py-2 text-center text-xs", danger && "viewport-chip--danger")} role={danger ? "alert" : "status"}>
        <strong>{text}</strong>
        {extra && <span>{extra}</span>}
      </div>
    </div>
  );
  const overlay = !valid
    ? chip(t("pointCloud.invalidClip"), true)
    : webglError
      ? chip(t("pointCloud.webglUnavailable"), true)
      : !session
        ? chip(t("pointCloud.noSessionTitle"), false, t("pointCloud.noDepthSession"))
        : !hasCloud
          ? chip(t("pointCloud.waiting"))
          : null;

  const tool = (label: string, icon: React.ReactNode, action: () => void, disabled = false) => (
    <Tooltip content={label}>
      <Button variant="ghost" size="compact" aria-label={label} disabled={disabled} onClick={action} className="text-(--viewport-foreground)">
        {icon}
      </Button>
    </Tooltip>
  );

  return (
    <div
      ref={host}
      className={cn("relative overflow-hidden bg-[#08111c]", embedded ? "h-full w-full" : "min-h-80 rounded-xl border border-border")}
      data-rate={rate ?? undefined}
      data-webgl={webglError ? "failed" : "ready"}
    >
      <div role="toolbar" aria-label={t("pointCloud.title")} className="point-cloud-toolbar absolute top-2 left-2 z-10 flex gap-1 rounded-lg bg-(--viewport-chip-solid)/70 p-1">
        {tool(t(paused ? "pointCloud.resume" : "pointCloud.pause"), paused ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />, togglePause)}
        {tool(t("pointCloud.singleFrame"), <StepForward size={14} aria-hidden />, single)}
        {tool(t("pointCloud.resetCamera"), <RotateCcw size={14} aria-hidden />, resetView)}
        {tool(t("pointCloud.exportPly"), <Download size={14} aria-hidden />, () => void exportPly(), !hasCloud || !valid)}
      </div>
      {rate !== null && <span className="absolute right-2 bottom-2 font-mono text-[10px] text-(--viewport-muted)">{rate} {t("stream.fps")}</span>}
      {overlay}
    </div>
  );
}
