import { describe, expect, it } from 'vitest'
import { parseMessageSummary, waitingCount } from '../../src/phone/voicemail.js'

describe('message summaries', () => {
  it.each([
    {
      name: 'new and old voice messages with an account',
      body: 'Messages-Waiting: yes\r\nMessage-Account: sip:*97@pbx.example.net\r\nVoice-Message: 2/8 (0/2)\r\n',
      summary: { waiting: true, newMessages: 2, oldMessages: 8, account: '*97' },
    },
    {
      name: 'nothing waiting, names in any case, bare newlines',
      body: 'messages-waiting: No\nvoice-message: 0/3\n',
      summary: { waiting: false, newMessages: 0, oldMessages: 3, account: null },
    },
    {
      name: 'waiting without counts',
      body: 'Messages-Waiting: yes\r\n',
      summary: { waiting: true, newMessages: null, oldMessages: null, account: null },
    },
    {
      name: 'an account in angle brackets, escaped',
      body: 'Messages-Waiting: yes\r\nMessage-Account: <sip:%2A98@vm.example.net;user=phone>\r\nVoice-Message: 1/0\r\n',
      summary: { waiting: true, newMessages: 1, oldMessages: 0, account: '*98' },
    },
    {
      name: 'an account that is no number',
      body: 'Messages-Waiting: yes\r\nMessage-Account: sip:voicemail@pbx.example.net\r\nVoice-Message: 1/0\r\n',
      summary: { waiting: true, newMessages: 1, oldMessages: 0, account: null },
    },
    {
      name: 'only fax messages counted',
      body: 'Messages-Waiting: yes\r\nFax-Message: 2/0\r\n',
      summary: { waiting: true, newMessages: null, oldMessages: null, account: null },
    },
    { name: 'no Messages-Waiting line', body: 'Voice-Message: 2/0\r\n', summary: null },
    { name: 'a Messages-Waiting that is neither yes nor no', body: 'Messages-Waiting: maybe\r\n', summary: null },
    { name: 'no body', body: undefined, summary: null },
    { name: 'a body far too long', body: `Messages-Waiting: yes\r\n${'x'.repeat(9000)}`, summary: null },
    {
      name: 'counts too large to be real',
      body: 'Messages-Waiting: yes\r\nVoice-Message: 123456/0\r\n',
      summary: { waiting: true, newMessages: null, oldMessages: 0, account: null },
    },
  ])('$name', ({ body, summary }) => {
    expect(parseMessageSummary(body)).toEqual(summary)
  })

  it.each([
    { summary: null, shown: 0 },
    { summary: { waiting: false, newMessages: 0 }, shown: 0 },
    { summary: { waiting: false, newMessages: 3 }, shown: 0 },
    { summary: { waiting: true, newMessages: 3 }, shown: 3 },
    { summary: { waiting: true, newMessages: null }, shown: 1 },
  ])('shows $shown for $summary', ({ summary, shown }) => {
    expect(waitingCount(summary)).toBe(shown)
  })
})
