import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Camera, Check, Link2 } from "lucide-react";
import type { DeviceRecord } from "../api/schemas";
import { Button, Tooltip, cn } from "../ui";
import { shortSerial } from "./shortSerial";

export interface DeviceMenuProps {
  devices: readonly DeviceRecord[];
  connectedDeviceId: string | null;
  connecting: boolean;
  connectableDeviceIds: ReadonlySet<string>;
  onConnect(id: string): void;
  onDisconnect(): void;
}

/** The camera list behind one title-bar button: connect one, or disconnect the connected one. */
export function DeviceMenu({ devices, connectedDeviceId, connecting, connectableDeviceIds, onConnect, onDisconnect }: DeviceMenuProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);
  const flyoutId = useId();
  const connected = connectedDeviceId !== null;
  const state = connecting ? "connecting" : connected ? "connected" : "idle";

  useEffect(() => {
    if (!open) return;
    // The button and the flyout share one wrapper, so a press on either is "inside".
    const pressed = (event: PointerEvent) => {
      if (!wrapper.current?.contains(event.target as Node)) setOpen(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", pressed, true);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", pressed, true);
      document.removeEventListener("keydown", key);
    };
  }, [open]);

  const status = connecting ? t("connection.connecting") : connected ? t("connection.connected") : t("connection.disconnected");

  return (
    <div ref={wrapper} className="device-menu relative">
      <Tooltip content={t("connection.title")} side="bottom">
        <Button
          variant="ghost"
          size="icon"
          aria-label={t("connection.title")}
          aria-expanded={open}
          aria-controls={open ? flyoutId : undefined}
          data-state={state}
          className={cn("device-trigger relative", state === "connected" && "text-data-green-text", state === "connecting" && "text-data-cyan-text")}
          onClick={() => setOpen((value) => !value)}
        >
          <Camera size={16} aria-hidden />
          {state !== "idle" && (
            <span
              aria-hidden
              className="status-dot absolute right-1.5 bottom-1.5"
              style={state === "connecting" ? { background: "var(--data-cyan)" } : undefined}
            />
          )}
        </Button>
      </Tooltip>
      {open && (
        <div
          id={flyoutId}
          role="dialog"
          aria-label={t("connection.title")}
          className="device-flyout absolute top-full right-0 z-40 mt-2 grid w-80 gap-2 rounded-xl border border-border bg-popover p-3 text-popover-foreground shadow-lg"
        >
          <p className="device-flyout__status m-0 text-xs font-semibold" role="status">
            {status}
          </p>
          {devices.length === 0 ? (
            <p className="m-0 text-xs text-muted-foreground">{t("device.noDevice")}</p>
          ) : (
            <ul className="device-list m-0 grid list-none gap-1 p-0" aria-label={t("connection.devices")}>
              {devices.map((device) => {
                const isConnected = device.id === connectedDeviceId;
                const enabled = isConnected || connectableDeviceIds.has(device.id);
                const name = `${t(isConnected ? "connection.connected" : "connection.connect")}: ${t("device.friendlyName")} ${shortSerial(device.serial)}`;
                const entry = (
                  <button
                    type="button"
                    aria-label={name}
                    aria-disabled={!enabled}
                    aria-current={isConnected || undefined}
                    className={cn(
                      "device-option flex w-full cursor-pointer items-center justify-between gap-2 rounded-md px-2 py-1.5 text-left text-xs hover:bg-accent",
                      isConnected && "bg-accent",
                      !enabled && "cursor-default opacity-45 hover:bg-transparent",
                    )}
                    onClick={() => {
                      if (enabled && !isConnected) onConnect(device.id);
                    }}
                  >
                    <span className="grid">
                      <span className="font-semibold">{t("device.friendlyName")}</span>
                      <span className="font-mono text-[11px] text-muted-foreground">{shortSerial(device.serial)}</span>
                    </span>
                    {isConnected ? <Check size={14} aria-hidden /> : <Link2 size={14} aria-hidden />}
                  </button>
                );
                return (
                  <li key={device.id}>
                    {enabled ? entry : <Tooltip content={t("connection.needsProfiles")}>{entry}</Tooltip>}
                  </li>
                );
              })}
            </ul>
          )}
          {connected && (
            <Button variant="secondary" size="compact" onClick={onDisconnect}>
              {t("connection.disconnect")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
