import { createApp, h } from 'vue'
import './placeholder.css'
import mark from '../assets/mark.png'

// Stand-in until the dialer views land: proves the embedding pipeline end to end.
createApp({
  render: () => h('main', { class: 'placeholder' }, [h('img', { src: mark, alt: 'Corvane' }), h('h1', 'Corvane Dialer')]),
}).mount('#app')
