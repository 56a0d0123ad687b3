// The plugins an Agent may use: one switch per plugin, in catalog order.
// A switch turned off puts the plugin in the Agent's `disabledPluginIDs`;
// ids the list does not know stay as they were.

import { kPlugins } from "../plugins/plugin_catalog";

interface Props {
  disabled: readonly string[];
  onChange(disabled: string[]): void;
}

export function PluginSwitches({ disabled, onChange }: Props) {
  const off = new Set(disabled);
  const toggle = (id: string, on: boolean) => onChange(on ? disabled.filter((other) => other !== id) : [...disabled, id]);
  return (
    <fieldset className="vz-agents-plugins">
      <legend>Plugins</legend>
      {kPlugins.map((plugin) => (
        <label key={plugin.id}>
          <input
            type="checkbox"
            role="switch"
            aria-label={plugin.name}
            checked={!off.has(plugin.id)}
            onChange={(event) => toggle(plugin.id, event.target.checked)}
          />{" "}
          {plugin.name}
        </label>
      ))}
    </fieldset>
  );
}
