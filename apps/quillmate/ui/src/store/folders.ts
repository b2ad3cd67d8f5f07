// Watched folders and the scan's status: adding folders through the shell's
// dialog and the subfolder picker, leaving subfolders out, stopping watching.
import { computed } from 'vue'
import { errorText } from '../lib/errors'
import { countNoun } from '../lib/format'
import { chooserSheet, folderName, type SubfolderSheet } from '../lib/chooser'
import { excludesAfter, LEFT_OUT } from '../lib/picker'
import type { AppStore, StoreContext } from './types'

export const NOT_WATCHED = "That folder isn't watched any more."

export function useFolders(s: AppStore, ctx: StoreContext) {
  const missingFolders = computed(() => (s.folders ?? []).filter((f) => f.state !== 'ok').length)
  return {
    folders: null,
    foldersError: null,
    status: null,
    get missingFolders() {
      return missingFolders.value
    },

    async loadFolders() {
      try {
        s.folders = await ctx.api.folders()
        s.foldersError = null
      } catch (e) {
        s.foldersError = errorText(e)
      }
    },

    async loadStatus() {
      try {
        s.takeStatus(await ctx.api.status())
      } catch {
        // The strip shows "Status unknown" until a status arrives.
      }
    },

    takeStatus(next) {
      // A scan moves its folders' file counts and scan times.
      const scanned = s.status?.phase === 'scanning' && next.phase !== 'scanning'
      s.status = next
      if (scanned) void s.loadFolders()
    },

    async rescan() {
      try {
        await ctx.api.rescan()
      } catch (e) {
        s.showToast(errorText(e), 'error')
      }
    },

    /** The shell's folder dialog; each chosen folder then gets the subfolder picker, one after another. */
    async addFolders() {
      let chosen: string[] | null
      try {
        chosen = await ctx.api.chooseFolders()
      } catch (e) {
        s.showToast(`The folder picker didn't open: ${errorText(e)}`, 'error')
        return
      }
      if (!chosen || chosen.length === 0) return
      const [first, ...queue] = chosen as [string, ...string[]]
      s.chooser(first, queue)
    },

    /** Opens the subfolder picker for a chosen path: for its watched folder when it is one. */
    chooser(path, queue = []) {
      s.openSheet(chooserSheet(path, queue, s.folders))
    },

    /** Moves on to the next chosen folder, or closes the picker after the last. */
    nextChooser() {
      const sheet = s.sheet
      if (sheet?.kind !== 'subfolders') return
      const queue = (sheet as SubfolderSheet).queue
      if (queue.length > 0) {
        const [next, ...rest] = queue as [string, ...string[]]
        s.sheet = chooserSheet(next, rest, s.folders)
      } else {
        s.closeSheet()
      }
    },

    /** The picker's save: a new folder with its skip list, or a watched one with its new excludes. */
    async chooseSubfolders(sheet, unticked) {
      try {
        if (sheet.folderId === null) {
          await ctx.api.addFolder(sheet.path, [...unticked])
        } else {
          const folder = s.folders?.find((f) => f.id === sheet.folderId)
          if (!folder) throw NOT_WATCHED
          await ctx.api.setFolderExcludes(folder.id, excludesAfter(folder, unticked))
          const name = folderName(folder.path)
          s.showToast(
            unticked.length > 0
              ? `Watching ${name} without ${countNoun(unticked.length, 'subfolder')}.`
              : `Watching all of ${name}.`,
          )
        }
      } catch (e) {
        s.showToast(errorText(e), 'error')
      }
      await Promise.all([s.loadFolders(), s.loadStatus()])
      if (s.sheet === sheet) s.nextChooser()
    },

    async removeFolder(folder) {
      try {
        await ctx.api.removeFolder(folder.id)
        await s.loadFolders()
        s.showToast(`Stopped watching ${folderName(folder.path)}. Your fixes are kept.`)
      } catch (e) {
        s.showToast(errorText(e), 'error')
      }
    },

    /** Takes one left-out subfolder ("./" entry) off a folder's excludes. */
    async watchAgain(folder, entry) {
      try {
        await ctx.api.setFolderExcludes(folder.id, folder.excludes.filter((e) => e !== entry))
        await s.loadFolders()
        s.showToast(`Watching ${folderName(entry.slice(LEFT_OUT.length))} again.`)
      } catch (e) {
        s.showToast(errorText(e), 'error')
      }
    },
  } satisfies Pick<
    AppStore,
    | 'folders' | 'foldersError' | 'status' | 'missingFolders' | 'loadFolders' | 'loadStatus' | 'takeStatus' | 'rescan' | 'addFolders'
    | 'chooser' | 'nextChooser' | 'chooseSubfolders' | 'removeFolder' | 'watchAgain'
  >
}
