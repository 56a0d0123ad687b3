// A labelled choice of the board: its options by value and shown name, with
// an optional first option (all, none) whose value is "".

export interface PickerOption {
  value: string;
  name: string;
}

interface Props {
  label: string;
  value: string;
  options: readonly PickerOption[];
  empty?: string;
  disabled?: boolean;
  onChange(value: string): void;
}

export function Picker({ label, value, options, empty, disabled = false, onChange }: Props) {
  return (
    <label>
      {label}
      <select value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
        {empty !== undefined && <option value="">{empty}</option>}
        {options.map((option) => (
          <option key={option.value} value={option.value}>{option.name}</option>
        ))}
      </select>
    </label>
  );
}

export const byName = (records: readonly { id: string; name: string }[]): PickerOption[] =>
  records.map(({ id, name }) => ({ value: id, name }));
