// What shows while the first screen loads: on the very first launch a short
// intro that assembles the mark on the empty canvas, on every later launch
// the still mark exactly where the boot frame had it.

const kMark = "/assets/velmora-mark.png";

interface Props {
  intro: boolean;
  onIntroEnd(): void;
}

export function Launch({ intro, onIntroEnd }: Props) {
  return (
    <div
      className="vz-launch"
      data-intro={intro ? "" : undefined}
      data-vz-drag-region="deep"
      onAnimationEnd={(event) => {
        if (intro && event.animationName === "vz-intro-out") onIntroEnd();
      }}
    >
      <img className="vz-launch-mark" src={kMark} width={368} height={336} alt="" />
    </div>
  );
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}
