// A screen whose feature is not built yet.

interface Props {
  feature: string;
}

export function PlaceholderPage({ feature }: Props) {
  return (
    <section className="vz-page vz-placeholder" aria-labelledby="vz-placeholder-title">
      <h1 id="vz-placeholder-title" className="vz-page-title">
        {feature}
      </h1>
      <p className="vz-empty">{feature} is not built yet in this version of Velmora.</p>
    </section>
  );
}
