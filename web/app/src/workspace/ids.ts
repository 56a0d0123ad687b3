// Ids of tabs, panes and terminal sessions.
export { newId } from "../shared/ids";
