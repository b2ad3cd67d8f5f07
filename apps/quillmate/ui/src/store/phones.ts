// Paired phones, the phone link's status and pairing (the views are their own;
// start-up loads these and follows their events).
import type { PairingEndReason, PairRequest, PeerStatus } from '../types'
import { errorText } from '../lib/errors'
import { isLive } from '../lib/countdown'
import { remoteName } from '../lib/names'
import type { AppStore, StoreContext } from './types'

export function usePhones(s: AppStore, ctx: StoreContext) {
  return {
    phones: null,
    phonesError: null,
    peer: null,
    pairing: { code: null, error: null, ended: null, done: null },
    pairRequest: null,
    responding: false,

    /** Listens first and then reads, as the library's start does, so no change falls between. */
    async initPhones() {
      const now = ctx.now
      await Promise.all([
        ctx.api.listen('phones-changed', () => void s.loadPhones()),
        ctx.api.listen('peer-status-changed', (p) => {
          s.peer = p as PeerStatus
        }),
        ctx.api.listen('pair-request', (p) => {
          s.pairRequest = { ...(p as PairRequest), at: now() }
        }),
        ctx.api.listen('pairing-done', (p) => {
          const done = p as { deviceId: string; name: string }
          s.pairRequest = null
          s.pairing.done = done
          s.pairing.ended = null
          if (s.sheet?.kind !== 'pair') s.showToast(`${remoteName(done.name)} is paired.`)
        }),
        ctx.api.listen('pairing-ended', (p) => {
          const reason = (p as { reason: PairingEndReason }).reason
          s.pairRequest = null
          if (reason !== 'cancelled') s.pairing.ended = reason
        }),
      ]).catch((e) => console.error('subscribing to the phone link failed', e))
      await Promise.all([s.loadPhones(), s.loadPeer()])
    },

    async loadPhones() {
      try {
        s.phones = await ctx.api.phones()
        s.phonesError = null
      } catch (e) {
        s.phonesError = errorText(e)
      }
    },

    async loadPeer() {
      try {
        s.peer = await ctx.api.peerStatus()
      } catch {
        // The last known state stays.
      }
    },

    async respondToPair(allow) {
      const request = s.pairRequest
      if (!request || s.responding) return
      s.responding = true
      try {
        await ctx.api.pairingRespond(request.requestId, allow)
        if (!allow && s.sheet?.kind !== 'pair') s.showToast(`${remoteName(request.phoneName)} was not paired.`)
      } catch (e) {
        s.showToast(`Didn't answer: ${errorText(e)}`, 'error')
      } finally {
        s.pairRequest = null
        s.responding = false
      }
    },

    /** From "Pair a phone", "New code" and "Pair another": a fresh code in the pairing sheet. */
    async startPairing() {
      s.pairing = { code: null, error: null, ended: null, done: null }
      if (s.sheet?.kind !== 'pair') s.openSheet({ kind: 'pair' })
      const pairing = s.pairing
      try {
        const offer = await ctx.api.pairingStart()
        // A sheet closed or restarted meanwhile has its own pairing now.
        if (s.pairing === pairing) s.pairing.code = offer
        // Closed while the code was being made: nobody will scan it.
        if (s.sheet?.kind !== 'pair' && s.pairing.code === null) void ctx.api.pairingCancel().catch(() => undefined)
      } catch (e) {
        if (s.pairing === pairing) s.pairing.error = errorText(e)
      }
    },

    /** Closing the pairing sheet in any way; a code still live is cancelled. */
    async endPairing() {
      const live = isLive(s.pairing)
      if (s.sheet?.kind === 'pair') s.closeSheet()
      s.pairing = { code: null, error: null, ended: null, done: null }
      if (!live) return
      try {
        await ctx.api.pairingCancel()
      } catch {
        // The code runs out by itself.
      }
    },

    async removePhone(phone) {
      try {
        await ctx.api.removePhone(phone.deviceId)
        await s.loadPhones()
        s.showToast(`Removed ${remoteName(phone.name)}. Songs already on it stay there.`)
      } catch (e) {
        s.showToast(`Didn't remove: ${errorText(e)}`, 'error')
      }
    },
  } satisfies Pick<
    AppStore,
    | 'phones' | 'phonesError' | 'peer' | 'pairing' | 'pairRequest' | 'responding' | 'initPhones' | 'loadPhones' | 'loadPeer'
    | 'respondToPair' | 'startPairing' | 'endPairing' | 'removePhone'
  >
}
