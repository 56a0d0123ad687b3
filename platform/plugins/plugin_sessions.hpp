#pragma once

// The live gateway sessions of the plugin service, as the commands that
// change what an Agent may use reach them: an edit of the plugins an Agent
// opts out of ends every live session, so that no running turn keeps a
// plugin the user withdrew. The service itself lives with the plugins
// (plugins/service/plugin_service.hpp), above these commands.
//
// `revoke_sessions` never waits and never fails. Any thread.

namespace vz::platform {

class PluginSessions {
 public:
  virtual void revoke_sessions() = 0;

 protected:
  ~PluginSessions() = default;
};

}  // namespace vz::platform
