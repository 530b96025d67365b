import { Camera } from "lucide-react";
import { cn } from "../ui";

export interface ImageCardProps {
  title: string;
  canvasRef: (canvas: HTMLCanvasElement | null) => void;
  className?: string;
}

/** One stream's picture: its title and a canvas scaled to fit on a dark ground. */
export function ImageCard({ title, canvasRef, className }: ImageCardProps) {
  return (
    <figure className={cn("mcap-card", className)}>
      <figcaption className="mcap-card-title">
        <Camera size={14} aria-hidden="true" />
        {title}
      </figcaption>
      <div className="mcap-canvas-ground">
        <canvas ref={canvasRef} aria-label={title} />
      </div>
    </figure>
  );
}
