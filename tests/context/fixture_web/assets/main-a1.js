import { invoke } from "./core.js";
export async function start() {
  return invoke("quorlane_core_status", {});
}
