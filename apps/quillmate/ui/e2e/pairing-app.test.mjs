// Pairing from the sheet against the real application through its loopback
// test host, with the meeting point's stand-in and scripted phones: the QR
// code read from a screenshot is the link, the prompt names the phone as
// text, Allow pairs it, removal; Don't allow, a wrong code and a cancelled
// code; the banner while the meeting point is away.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { pathToFileURL } from 'node:url'
import { closePage, launch, openPage, readQr, screenshot } from './harness.mjs'
import { EXE, ipcRoute, removeDir, startApp, tempDir } from './app.mjs'

const STANDIN = process.env.QUILLMATE_MEETING_STANDIN || ''
const MEETING = process.env.QUILLMATE_MEETING_E2E || ''
const SLOW = 180_000
const NAME = 'Zoë’s phone'
const APP_URL = 'https://phone.example.test/'

let browser
let app
let data
let watch
let meeting
let tools
const phones = []

const missing = !EXE ? 'QUILLMATE_EXE is not set' : !STANDIN || !MEETING ? 'the meeting stand-in is not set' : false

describe('pairing through the meeting point', { concurrency: false, skip: missing }, () => {
  before(async () => {
    tools = await import(pathToFileURL(MEETING).href)
    meeting = await tools.startStandin(STANDIN)
    data = await tempDir('quillmate-ui-pairing-')
    watch = await tempDir('quillmate-ui-pairing-watch-')
    app = await startApp(data, { env: { VELMARO_MEETING_URL: meeting.url, VELMARO_APP_URL: APP_URL } })
    browser = await launch()
  }, { timeout: SLOW })

  after(async () => {
    for (const p of phones) await p.stop()
    await browser?.close()
    await app?.stop()
    await meeting?.stop()
    await removeDir(data)
    await removeDir(watch)
  })

  test('a phone pairs from the sheet, is listed, removed, and the banner follows the meeting point', { timeout: SLOW }, async () => {
    const auth = await meeting.next((l) => l.event === 'auth')
    assert.equal(auth.valid, true)

    const s = await openPage(browser)
    const { page } = s
    s.sent = []
    await page.routeWebSocket(/\/ipc$/, ipcRoute(s))
    await page.goto(`${app.url}index.html`)
    // An empty watch folder takes the page past its first run.
    await page.getByRole('heading', { name: 'Point me at your exports' }).waitFor()
    await app.answerDialog([watch])
    await page.getByRole('button', { name: 'Add a folder' }).click()
    await page.getByRole('button', { name: 'Watch this folder' }).click()
    await page.getByRole('button', { name: 'Open the library' }).click()
    await page.getByRole('button', { name: 'Rescan' }).waitFor()
    // Connected: the strip no longer offers the meeting point's state.
    await page.getByRole('button', { name: 'Connecting to the meeting point' }).waitFor({ state: 'detached', timeout: 30_000 })

    await page.getByRole('button', { name: 'Pair a phone' }).first().click()
    await page.getByRole('img', { name: 'Pairing code for Velmaro on your phone' }).waitFor()
    const link = await readQr(page, 'pairing-app-sheet')
    assert.ok(link.startsWith(`${APP_URL}#pair=1&s=${auth.id}&`), link)
    assert.ok(link.endsWith(`&m=${encodeURIComponent(meeting.url)}`), link)

    const phone = tools.startPhone(link, NAME)
    phones.push(phone)
    const { deviceId } = await phone.next((l) => l.event === 'connected')
    const prompt = page.getByRole('alertdialog')
    await prompt.waitFor({ timeout: 30_000 })
    assert.equal(await prompt.locator('h1').textContent(), `${NAME} wants to pair`)
    await screenshot(page, 'pairing-app-prompt')
    await prompt.getByRole('button', { name: 'Allow', exact: true }).click()
    await page.getByRole('heading', { name: `${NAME} is paired` }).waitFor({ timeout: 30_000 })
    assert.equal((await phone.next((l) => l.event !== 'connected')).event, 'paired')
    const added = await meeting.desktopSent('pairing.add')
    assert.equal(added.message.phone, deviceId)
    await page.getByRole('button', { name: 'Done' }).click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })

    // The sidebar lists it; the Phones view removes it after asking in place.
    await page.getByRole('button', { name: new RegExp(NAME) }).click()
    const card = page.getByRole('listitem').filter({ hasText: NAME })
    await card.getByRole('button', { name: 'Remove' }).click()
    await card.getByRole('button', { name: 'Remove' }).click()
    await page.getByText(`Removed ${NAME}. Songs already on it stay there.`).waitFor()
    const removed = await meeting.desktopSent('pairing.remove')
    assert.equal(removed.message.phone, deviceId)
    await page.getByText('No phones paired').waitFor()

    // Three ways a code ends without a phone: Don't allow, a wrong code, a cancelled code.
    await page.getByRole('button', { name: 'Pair a phone' }).first().click()
    await page.getByRole('img', { name: 'Pairing code for Velmaro on your phone' }).waitFor()
    const denied = tools.startPhone(await readQr(page, 'pairing-app-again'), 'Sam')
    phones.push(denied)
    await prompt.waitFor({ timeout: 30_000 })
    await prompt.getByRole('button', { name: "Don't allow" }).click()
    assert.deepEqual(await denied.next((l) => l.event === 'denied'), { event: 'denied', reason: 'denied' })
    await page.getByText("You chose Don't allow. Make a new code to try again.").waitFor()

    // The new code once it is drawn (the sheet shows none while it is made).
    const qrChanged = async (before) => {
      for (let i = 0; i < 50; i++) {
        const link = await readQr(page, 'pairing-app-new-code').catch(() => before)
        if (link !== before) return link
        await new Promise((r) => setTimeout(r, 100))
      }
      throw new Error('the code did not change')
    }
    let shown = await readQr(page, 'pairing-app-denied')
    await page.getByRole('button', { name: 'New code' }).click()
    shown = await qrChanged(shown)
    const wrong = tools.startPhone(shown, 'Kim', { wrongCode: true })
    phones.push(wrong)
    assert.deepEqual(await wrong.next((l) => l.event === 'denied'), { event: 'denied', reason: 'bad_code' })
    // A stranger's wrong code ends only its own request: the code stays up for the real phone.
    assert.equal(await readQr(page, 'pairing-app-after-wrong'), shown)
    assert.equal(await prompt.count(), 0, 'a wrong code never reaches the prompt')

    await page.getByRole('button', { name: 'Cancel' }).click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    const late = tools.startPhone(shown, 'Lee')
    phones.push(late)
    assert.deepEqual(await late.next((l) => l.event === 'denied'), { event: 'denied', reason: 'expired' })
    assert.equal(await prompt.count(), 0)

    await meeting.away()
    await page.getByText("Phones can't reach this computer.").waitFor({ timeout: 30_000 })
    await screenshot(page, 'pairing-app-offline')
    // The pairing sheet says so too, in plain words; the socket's own text stays in the log.
    await page.getByRole('button', { name: 'Pair a phone' }).first().click()
    const sheet = page.getByRole('dialog')
    await sheet.getByText("Phones can't reach this computer right now.").waitFor({ timeout: 30_000 })
    assert.doesNotMatch(await sheet.innerText(), /refused|meeting point \(/i)
    await screenshot(page, 'pairing-app-offline-sheet')
    await sheet.getByRole('button', { name: 'Cancel' }).click()
    await sheet.waitFor({ state: 'detached' })
    await meeting.back()
    await page.getByText("Phones can't reach this computer.").waitFor({ state: 'detached', timeout: 60_000 })
    await closePage(s)
  })
})
