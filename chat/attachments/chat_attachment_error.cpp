#include "chat/attachments/chat_attachment_error.hpp"

namespace vz::chat {

std::string_view code(AttachmentError error) {
  switch (error) {
    case AttachmentError::StagingFailed:
      return "attachment_staging_failed";
    case AttachmentError::UnsupportedFile:
      return "attachment_unsupported";
    case AttachmentError::PrivateEntries:
      return "attachment_private_entries";
    case AttachmentError::Redirected:
      return "attachment_redirected";
    case AttachmentError::FolderTooLarge:
      return "attachment_folder_too_large";
    case AttachmentError::FolderTooManyEntries:
      return "attachment_folder_too_many_entries";
    case AttachmentError::FolderTooDeep:
      return "attachment_folder_too_deep";
    case AttachmentError::MixedDrop:
      return "attachment_mixed_drop";
    case AttachmentError::Expired:
      return "attachment_expired";
    case AttachmentError::ClaimTooLarge:
      return "attachment_claim_too_large";
    case AttachmentError::TooManyPending:
      return "attachment_too_many_pending";
    case AttachmentError::StorageFull:
      return "attachment_storage_full";
    case AttachmentError::StorageUnreadable:
      return "attachment_storage_unreadable";
  }
  return "attachment_staging_failed";
}

std::string_view message(AttachmentError error) {
  switch (error) {
    case AttachmentError::StagingFailed:
      return "The attachment could not be staged. Choose a supported local file and retry.";
    case AttachmentError::UnsupportedFile:
      return "Attach UTF-8 text, source files, PDF, PNG, JPEG, GIF, WebP, or BMP files up to 10 MiB.";
    case AttachmentError::PrivateEntries:
      return "This folder contains private or unsupported entries. Choose a smaller folder.";
    case AttachmentError::Redirected:
      return "Redirected files and folders cannot be attached.";
    case AttachmentError::FolderTooLarge:
      return "Choose a folder with at most 128 files and 32 MiB.";
    case AttachmentError::FolderTooManyEntries:
      return "Choose a folder with at most 128 entries and 32 MiB.";
    case AttachmentError::FolderTooDeep:
      return "Choose a shallower folder with at most 128 files and 32 MiB.";
    case AttachmentError::MixedDrop:
      return "Drop files, or one folder at a time.";
    case AttachmentError::Expired:
      return "That attachment expired, changed, or belongs to another conversation. Attach it again.";
    case AttachmentError::ClaimTooLarge:
      return "A message can attach up to 64 MiB in total.";
    case AttachmentError::TooManyPending:
      return "Too many attachments are waiting to be sent. Send or remove some, then retry.";
    case AttachmentError::StorageFull:
      return "Attachment storage is full. Delete older chats with attachments, then retry.";
    case AttachmentError::StorageUnreadable:
      return "Attachment storage could not be read.";
  }
  return "The attachment could not be staged. Choose a supported local file and retry.";
}

}  // namespace vz::chat
