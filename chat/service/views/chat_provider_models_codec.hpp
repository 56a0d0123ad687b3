#pragma once

// The JSON description of a model picker entry, for the sources that
// describe records holding one. Others use `describe` (chat_provider_models.hpp).

#include <expected>
#include <string>

#include "chat/service/views/chat_provider_models.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::chat {

// A model option as the agent reported it, passed on unchanged.
inline constexpr auto kModelOptionValue = core::codec::any_json();

inline constexpr auto kChatProviderModelRecord = core::codec::record<ChatProviderModel>(
    "ChatProviderModel", core::codec::field("id", &ChatProviderModel::id),
    core::codec::field("name", &ChatProviderModel::name),
    core::codec::field("description", &ChatProviderModel::description),
    core::codec::field("configOptions", &ChatProviderModel::config_options, core::codec::array_of(kModelOptionValue))
        .defaulted()
        .omit_when_empty());

}  // namespace vz::chat
